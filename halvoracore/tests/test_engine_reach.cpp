// The C++ side and the studio reach the engine package only through its
// entries: hlv_engine.api, hlv_engine.dataprep and the worker and model
// build modules the node starts. Every module name our C++ sources import (py::module_::import, the
// Python texts they run, the worker's "-m") is collected from the source tree,
// so a new reach into the package fails here.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

namespace {

// file (relative to the source tree) -> engine modules it imports
QMap<QString, QSet<QString>> engine_imports() {
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral(R"re(import\("(hlv_engine[\w.]*)"\))re")),
        QRegularExpression(QStringLiteral(R"re("-m"\)?,\s*(?:QStringLiteral\()?"(hlv_engine[\w.]*)")re")),
        // Python lines inside C++ literals follow a "\n" escape
        QRegularExpression(QStringLiteral(R"re((?:\b|\\n)from (hlv_engine[\w.]*) import ([\w, ]+))re")),
        QRegularExpression(QStringLiteral(R"re((?:\b|\\n)import ((?:[\w.]+(?: as \w+)?,\s*)*hlv_engine[\w.]*))re")),
    };
    const QString root = QStringLiteral(HALVORA_SOURCE_DIR);
    QMap<QString, QSet<QString>> out;
    for (const char* top : {"halvoracore", "halvora", "node", "app", "bench", "tests", "fuzz"}) {
        QDirIterator it(root + "/" + top, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = path.mid(root.size() + 1);
            if (rel == QLatin1String("halvoracore/tests/test_engine_reach.cpp")) continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly)) continue;
            const QString text = QString::fromUtf8(f.readAll());
            for (int p = 0; p < 4; ++p) {
                auto m = patterns[p].globalMatch(text);
                while (m.hasNext()) {
                    const auto hit = m.next();
                    if (p < 2) {
                        out[rel] << hit.captured(1);
                    } else if (p == 2) {
                        // from hlv_engine import api, dataprep: each name a module
                        if (hit.captured(1) != QLatin1String("hlv_engine")) {
                            out[rel] << hit.captured(1);
                            continue;
                        }
                        for (const QString& name : hit.captured(2).split(',', Qt::SkipEmptyParts))
                            out[rel] << "hlv_engine." + name.trimmed().section(' ', 0, 0);
                    } else {
                        for (const QString& item : hit.captured(1).split(',', Qt::SkipEmptyParts)) {
                            const QString name = item.trimmed().section(' ', 0, 0);
                            if (name.startsWith(QLatin1String("hlv_engine"))) out[rel] << name;
                        }
                    }
                }
            }
        }
    }
    return out;
}

}  // namespace

TEST(EngineReach, CppSourcesImportOnlyTheEnginesEntries) {
    // the package itself holds nothing but its docstring
    const QSet<QString> allowed{"hlv_engine.api", "hlv_engine.dataprep", "hlv_engine.node.worker", "hlv_engine"};
    const auto imports = engine_imports();
    QSet<QString> seen;
    for (auto it = imports.begin(); it != imports.end(); ++it) {
        for (const QString& module : it.value()) {
            seen << module;
            // A node test may swap a worker's handler group from a
            // sitecustomize.py it puts on the workers' path: that runs inside
            // the worker, not in the studio.
            const bool worker_seam = it.key().contains(QLatin1String("/tests/")) &&
                                     (module == QLatin1String("hlv_engine.node.handlers") ||
                                      module == QLatin1String("hlv_engine.node"));
            // The node runs each model build as a process of the build module.
            const bool build_process = it.key() == QLatin1String("node/builds.cpp") &&
                                       module == QLatin1String("hlv_engine.models.build");
            // The node checks the Dask cluster it was pointed at, before it
            // listens, with the Dask engine's own check run as a process.
            const bool cluster_check = it.key() == QLatin1String("node/main.cpp") &&
                                       module == QLatin1String("hlv_engine.node.dask_engine");
            // The model road checks the studio's predictions against the
            // stored model's own, loaded by a Python child of the test.
            const bool road_oracle = it.key() == QLatin1String("tests/e2e/test_model_road.cpp") &&
                                     module == QLatin1String("hlv_engine.models");
            // The grid's test checks its text of bytes against the engine's own.
            const bool grid_oracle = it.key() == QLatin1String("halvora/grid_model/tests/test_hlv_tm.cpp") &&
                                     module == QLatin1String("hlv_engine.frame.grid");
            EXPECT_TRUE(allowed.contains(module) || worker_seam || build_process || cluster_check || road_oracle ||
                        grid_oracle)
                << it.key().toStdString() << " imports " << module.toStdString();
        }
    }
    // the scan finds the entries where they are used
    EXPECT_TRUE(imports.value("halvoracore/src/worksheet/wsm.cpp").contains("hlv_engine.api"));
    EXPECT_TRUE(imports.value("halvoracore/src/worksheet/dataprep.cpp").contains("hlv_engine.dataprep"));
    EXPECT_TRUE(imports.value("node/node_server.cpp").contains("hlv_engine.node.worker"));
    EXPECT_TRUE(imports.value("node/builds.cpp").contains("hlv_engine.models.build"));
    EXPECT_TRUE(imports.value("halvora/prep_forms/udf_namespace.cpp").contains("hlv_engine.dataprep"));
}
