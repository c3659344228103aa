/*
 * Drives the server script through one blocking call, run, and keeps the contents of sources.json
 * in state_ for the accessors. Construction records the folder, starts the servers and reads that
 * file; destruction stops them and, for a temporary folder, removes their data too. error_ belongs
 * to the latest run, so ok() speaks of that command and not just of the start.
 */
#include "local_sources.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

namespace halvora_test {

namespace {

LocalSources* shared_sources = nullptr;

// Stops the shared set inside the test run, while Qt and the test HOME still exist.
class SharedSourcesEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        delete shared_sources;
        shared_sources = nullptr;
    }
};

}  // namespace

QString LocalSources::script_path() { return QStringLiteral(HALVORA_SOURCE_DIR "/scripts/local-sources.sh"); }

LocalSources::LocalSources(const QString& dir) {
    if (dir.isEmpty()) {
        tmp_ = std::make_unique<QTemporaryDir>();
        dir_ = tmp_->path();
    } else {
        dir_ = dir;
    }
    record_ = LeftoverRecord::sources(dir_, bool(tmp_));
    if (!run(QStringLiteral("start")).isNull()) reload();
}

LocalSources::~LocalSources() {
    if (!QFile::exists(sources_json_path())) return;
    run(QStringLiteral("stop"));
    // A folder of our own goes with its data, which may lie outside it.
    if (tmp_) discard_data();
}

void LocalSources::discard_data() {
    reload();
    const QString root = state_.value(QLatin1String("data_root")).toString();
    // The name check guards the recursive delete: a missing data_root reads as an empty text,
    // which QDir would take as the current directory.
    if (QFileInfo(root).fileName().startsWith(QLatin1String("halvora-sources."))) QDir(root).removeRecursively();
}

LocalSources& LocalSources::shared() {
    if (!shared_sources) {
        shared_sources = new LocalSources;
        ::testing::AddGlobalTestEnvironment(new SharedSourcesEnvironment);
    }
    return *shared_sources;
}

QString LocalSources::run(const QString& command) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("bash"), {script_path(), command, QStringLiteral("--dir"), dir_});
    // Three servers' first start, initdb included, on a busy machine.
    const bool ended = p.waitForFinished(180000);
    const QString out = QString::fromUtf8(p.readAll());
    if (!ended || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (!ended) p.kill();
        error_ = QStringLiteral("local-sources.sh %1 failed (exit %2): %3").arg(command).arg(p.exitCode()).arg(out);
        return QString();
    }
    error_.clear();
    // Null is kept for failure, so a command that succeeds without output must give an empty text
    // that is not null.
    return out.isNull() ? QStringLiteral("") : out;
}

void LocalSources::reload() {
    QFile f(sources_json_path());
    // Without a readable file the state is an empty object, and port() then gives 0.
    state_ = f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

}  // namespace halvora_test
