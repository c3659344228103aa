// Runs a Python benchmark script with Debian's interpreter, the engine's
// sources and the core's native module on its path; the script writes its
// measures for the one table itself. HALVORA_BENCH_SCRIPT names the script.
#include <QCoreApplication>
#include <QProcess>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QProcess bench;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString engine = QStringLiteral(HALVORA_SOURCE_DIR "/halvoracore/python");
    // Worker processes the script starts inherit this path, so they find the engine too.
    env.insert("PYTHONPATH", engine + ":" + QCoreApplication::applicationDirPath() + "/../lib/python");
    env.insert("HALVORA_PY", engine);
    bench.setProcessEnvironment(env);
    bench.setProcessChannelMode(QProcess::ForwardedChannels);
    bench.start("/usr/bin/python3", {QStringLiteral(HALVORA_BENCH_SCRIPT)});
    if (!bench.waitForFinished(-1)) return 1;
    return bench.exitStatus() == QProcess::NormalExit ? bench.exitCode() : 1;
}
