// The limits table: one list of names and defaults on both sides, and the
// studio's [limits] reaching the embedded engine.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "dir_core_conf.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/pyconv.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/limits.h"

using namespace halvoracore;

namespace {

using halvora_test::DirCoreConf;

// Asks the engine for the limit in force now, not for the table's default. The cast to double
// happens while the GIL is held, so no Python object outlives it.
double engine_limit(const char* name) {
    Gil gil;
    return py::module_::import("hlv_engine.api").attr("limit")(name).cast<double>();
}

}  // namespace

TEST(Limits, TheTableIsTheEnginesNameForNameAndValueForValue) {
    Gil gil;
    const py::dict defaults = py::module_::import("hlv_engine.api").attr("LIMIT_DEFAULTS");
    // A Python dict iterates in insertion order and QStringList compares by position, so the two
    // tables must agree in order as well as in names.
    QStringList engine;
    for (auto item : defaults) {
        const QString name = to_qstring(item.first);
        engine << name;
        // A name the C++ table lacks reads as -1, so it shows up as a mismatch with its name
        // instead of an access to an empty optional.
        EXPECT_EQ(limits::default_of(name).value_or(-1), item.second.cast<double>()) << name.toStdString();
    }
    EXPECT_EQ(limits::names(), engine);
    EXPECT_EQ(limits::names("studio"),
              QStringList({"node_poll_timeout_sec", "node__request_time_limit_sec", "node__source_request_time_limit_sec",
                           "exit_wait_sec", "download_chunk_mb", "grid_cell_chars"}));
}

TEST(Limits, TheStudiosOverridesReachTheEngineAndGoBack) {
    QTemporaryDir dir;
    auto conf = ConfBase::create<DirCoreConf>(dir.path());
    // One entry for each case: a usable number, a text that is no number, and a limit that belongs
    // to the studio alone.
    conf->config.read_string("[limits]\nmax_columns = 12\nmax_text_chars = lots\ngrid_cell_chars = 5\n");
    limits::hand_to_engine(*conf);
    EXPECT_EQ(engine_limit("max_columns"), 12);
    EXPECT_EQ(engine_limit("max_text_chars"), 1000000);  // no number: the default
    EXPECT_EQ(engine_limit("grid_cell_chars"), 1000);    // the studio's own, not handed over
    // None restores a default
    QVariantMap restore;
    // The engine's limits outlive this test, so the overrides are undone by sending an invalid
    // QVariant, Python's None, for each overridden name.
    for (const QString& name : conf->limit_overrides().keys()) restore.insert(name, QVariant());
    limits::hand_to_engine(restore);
    EXPECT_EQ(engine_limit("max_columns"), 100000);
}
