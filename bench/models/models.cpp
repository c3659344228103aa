// Runs models_bench.py beside this file with Debian's interpreter and the
// core's native module; it writes its measures for the one table itself.
#include <QCoreApplication>
#include <QProcess>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QProcess bench;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PYTHONPATH", QCoreApplication::applicationDirPath() + "/../lib/python");
    env.insert("HALVORA_PY", QStringLiteral(HALVORA_BENCH_DIR "/../../halvoracore/python"));
    bench.setProcessEnvironment(env);
    bench.setProcessChannelMode(QProcess::ForwardedChannels);
    bench.start("/usr/bin/python3", {QStringLiteral(HALVORA_BENCH_DIR "/models_bench.py")});
    if (!bench.waitForFinished(-1)) return 1;
    return bench.exitStatus() == QProcess::NormalExit ? bench.exitCode() : 1;
}
