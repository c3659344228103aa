#pragma once
// What the explorer benchmarks share: the local servers in a folder of the
// run's own, a node of this machine, and the Explore page an explorer sits on.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/api_manager.h>

#include "bench_window.h"
#include "peek_panel/preview_manager.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

namespace explore_bench {

inline void wait_for(const std::function<bool()>& done) {
    while (!done()) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The servers scripts/local-sources.sh runs for this benchmark.
class LocalServers {
public:
    bool run(const QString& command) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QStringLiteral("bash"), {QStringLiteral(HALVORA_SOURCE_DIR "/scripts/local-sources.sh"), command,
                                         QStringLiteral("--dir"), dir_.path()});
        return p.waitForFinished(300000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }
    // Starts them; what sources.json tells of them. The run cannot go on
    // without them.
    QJsonObject start() {
        if (!run(QStringLiteral("start"))) qFatal("the local servers did not start");
        QFile f(dir_.filePath("sources.json"));
        f.open(QIODevice::ReadOnly);
        const QJsonObject all = QJsonDocument::fromJson(f.readAll()).object();
        data_root_ = all.value("data_root").toString();
        return all;
    }
    void stop() {
        run(QStringLiteral("stop"));
        // Run as root the servers keep their data outside the folder.
        if (QFileInfo(data_root_).fileName().startsWith(QLatin1String("halvora-sources.")))
            QDir(data_root_).removeRecursively();
    }

private:
    QTemporaryDir dir_;
    QString data_root_;
};

// A ready node of this machine and the Explore page on a bare main window,
// the node current; the explorer is the benchmark's own.
struct ExplorePage {
    // The run ends here, the servers stopped, when the node does not come up.
    void open(LocalServers& servers) {
        using halvoracore::CloudManager;
        cm = std::make_unique<CloudManager>();
        api = std::make_unique<halvoracore::APIManager>(cm.get());
        auto [n, r] = api->launch_node(CloudManager::local_region(), nullptr, {}, halvoracore::CloudInstanceConfig(),
                                       "bench");
        if (!r.success || !api->wait_until_node_to_be_ready(CloudManager::local_region(), nullptr, n->instance_id)) {
            servers.stop();  // the servers end with the run, whatever stops it
            qFatal("no node: %s", qPrintable(r.msg));
        }
        node = n;
        win = std::make_unique<bench_window::Window>();
        ctx = std::make_unique<RuntimeContext>(win.get());
        ctx->set_current_ready_node(node);
        ctx->active_tab_id = AppDef::TAB_ID_EXPLORE;
        page = std::make_unique<QWidget>();
        column = new QVBoxLayout(page.get());
        column->addStretch();
        preview = std::make_unique<PreviewManager>(page.get(), ctx.get(), column, [] {});
    }
    // After the explorer has gone.
    void close() {
        preview.reset();
        page.reset();
        ctx.reset();
        win.reset();
        cm->terminate_node(halvoracore::CloudManager::local_region(), nullptr, node->instance_id);
    }

    std::unique_ptr<halvoracore::CloudManager> cm;
    std::unique_ptr<halvoracore::APIManager> api;
    halvoracore::CloudNodePtr node;
    std::unique_ptr<bench_window::Window> win;
    std::unique_ptr<RuntimeContext> ctx;
    std::unique_ptr<QWidget> page;
    QVBoxLayout* column = nullptr;
    std::unique_ptr<PreviewManager> preview;
};

}  // namespace explore_bench
