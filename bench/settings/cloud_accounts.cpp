// The Cloud page and its accounts, each beside the plain call doing the same
// work in the same run: the add dialog with 20 local profiles beside boto3's
// profile list, the account list with its keys in the store beside parsing
// core.conf, the save job against moto_server beside its two boto3 calls, and
// the settings dialog from open to shown.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMainWindow>
#include <QMenuBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolBar>

#include "account_wizard/add_cloud_user_dialog.h"
#include "account_wizard/save_user_info_thread.h"
#include "bench_pairs.h"
#include "bench_window.h"
#include "common_widgets/hlv_status_bar.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "halvoracore/settings/core_conf.h"
#include "halvoracore/settings/ini_parser.h"
#include "moto_server.h"
#include "preferences_window/settings_dialog.h"
#include "runtime_context/runtime_context.h"
#include "ui_add_cloud_user_dialog.h"

using namespace halvoracore;
using bench_pairs::Goal;

namespace {

// Times account work in the studio against the smallest plain calls that do the same job, each
// pair within one run. The dialogs open on one shared window and context from env(), while the
// accounts live in the global core_conf_glbl, so each benchmark that depends on them first resets
// the "cloud" section. Baselines that call boto3 take the Gil, which is why main starts Python
// before the benchmarks and stops it after them. Results are checked once timing is over, so a
// dialog or list with the wrong content fails the run.
constexpr int kReps = 15;

using bench_window::Window;

struct Env {
    // Declared before ctx, which takes its address and must be destroyed first.
    Window window;
    RuntimeContext ctx{&window};
};

Env& env() {
    // Built on the first call and not at load time, because a window needs the QApplication that
    // main creates.
    static Env e;
    return e;
}

void write(const QString& path, const QByteArray& text) {
    // QFile does not create missing folders, so the path is made first. The file is closed on
    // return, so a reader that follows sees all of it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
}

// 50 key accounts after "This machine", their keys in the credential store.
void store_50_accounts() {
    core_conf_glbl.init();
    // Accounts left by an earlier benchmark would otherwise add to the 50.
    core_conf_glbl.config.remove_section("cloud");
    core_conf_glbl.keep_empty_account_list(false);
    for (int i = 0; i < 50; ++i) {
        // Padding keeps every id the same length: account 7 gives "0007", so the id is
        // 100000000007 with 12 digits and the access key has 20 characters.
        const QString n = QString::number(i).rightJustified(4, '0');
        core_conf_glbl.add_cloud_config_as_default(CloudConf("AWS", "eu-west-1", "10000000" + n, "user" + n,
                                                             "AKIABENCHKEY0000" + n, "bench/secret+key-xx" + n, ""));
    }
}

void BM_AddDialogWith20Profiles(benchmark::State& state) {
    QByteArray config, credentials;
    for (int i = 0; i < 20; ++i) {
        const QByteArray n = QByteArray::number(i);
        // AWS wants the "profile " prefix in config but the bare name in credentials. Both
        // sections name the same profile, so the two files together give 20 profiles and not 40.
        config += "[profile p" + n + "]\nregion = eu-west-1\n";
        credentials += "[p" + n + "]\naws_access_key_id = AKIA" + n + "\naws_secret_access_key = s\n";
    }
    write(QDir::homePath() + "/.aws/config", config);
    write(QDir::homePath() + "/.aws/credentials", credentials);
    const CloudRegionDef region = CloudRegions::region_list().first();
    int listed = 0;
    for (auto _ : state) {
        const auto [ours, base] = bench_pairs::best_in_turn(
            kReps,
            [&] {
                // The dialog is deleted at the end of the lambda, so its destruction is part of
                // the measured time.
                std::unique_ptr<AddCloudUserDialog> d(
                    HLVDialog::create<AddCloudUserDialog>(&env().window, &env().ctx, region));
                listed = d->ui->aws_local_profile_combobox->count();
            },
            [] {
                // Python objects may be touched only while the Gil is held; it is released when
                // the lambda ends.
                Gil gil;
                py::module_::import("boto3").attr("session").attr("Session")().attr("available_profiles");
            });
        bench_pairs::report(state, {{"add dialog constructed, 20 local profiles ÷ available_profiles alone", ours,
                                     base, Goal::ratio_at_most, 1.5}});
    }
    // Removes the profiles so that later benchmarks do not find them. The home folder here is the
    // temporary one set in main.
    QDir(QDir::homePath() + "/.aws").removeRecursively();
    if (listed != 20) state.SkipWithError("the dialog did not list the 20 profiles");
}

void BM_AccountListWithStoredKeys(benchmark::State& state) {
    store_50_accounts();
    const QString path = core_conf_glbl.conf_file_path();
    int size = 0;
    for (auto _ : state) {
        // 60 repetitions where the dialogs get 15.
        const auto [ours, base] = bench_pairs::best_in_turn(
            kReps * 4, [&] { size = core_conf_glbl.get_cloud_config_list().size(); },
            [&] {
                // The baseline reads the file, parses the INI text and parses the account list's
                // JSON, but fetches no keys from the credential store.
                QFile f(path);
                f.open(QIODevice::ReadOnly);
                ConfigParser c;
                c.read_string(QString::fromUtf8(f.readAll()));
                QJsonDocument::fromJson(c.get("cloud", "config_list").toUtf8());
            });
        bench_pairs::report(state, {{"get_cloud_config_list(), 50 accounts with their keys in the store ÷ parsing "
                                     "core.conf alone",
                                     ours, base, Goal::ratio_at_most, 2.0}});
    }
    // 51 is the 50 stored accounts and "This machine".
    if (size != 51) state.SkipWithError("the list is not the 51 accounts");
}

void BM_SettingsDialogShown(benchmark::State& state) {
    store_50_accounts();
    const CloudRegionDef region = CloudRegions::region_list().first();
    for (auto _ : state) {
        const auto [ours, base] = bench_pairs::best_in_turn(
            kReps,
            [&] {
                std::unique_ptr<SettingsDialog> d(HLVDialog::create<SettingsDialog>(&env().window, &env().ctx, region));
                d->show();
                // show() leaves painting to the event loop, so pending events are handled here to
                // bring that work into the measured time.
                QCoreApplication::processEvents();
            },
            [] {
                const auto list = core_conf_glbl.get_cloud_config_list();
                CoreConf::from_conf_dict(core_conf_glbl.cloud_config_list()[*core_conf_glbl.cloud__default_config_index()]);
                // Keeps the compiler from dropping the list, which nothing else uses.
                benchmark::DoNotOptimize(list);
            });
        // Reported without a ratio limit, unlike the other pairs here.
        bench_pairs::report(state, {{"settings dialog, open to shown, 50 accounts ÷ get_cloud_config_list() and "
                                     "from_conf_dict of the default",
                                     ours, base, Goal::report, 0}});
    }
}

void BM_SaveJobAgainstMoto(benchmark::State& state) {
    halvora_test::MotoServer moto;
    // Without the server there is nothing to measure, so the benchmark ends before its loop.
    if (!moto.running()) {
        state.SkipWithError(moto.failure().toStdString().c_str());
        return;
    }
    core_conf_glbl.config.remove_section("cloud");
    core_conf_glbl.keep_empty_account_list(false);
    const CloudRegionDef region = *CloudRegions::find_by_name("eu-west-1");
    // The same key pair and region stand in the Python text below; change them together, or the
    // two sides no longer make the same calls.
    const auto auth = AWSCloudAuth::from_keys("AKIABENCHSAVEJOB0001", "bench-secret");
    bool ok = true;
    for (auto _ : state) {
        const auto [ours, base] = bench_pairs::best_in_turn(
            kReps,
            [&] {
                SaveUserInfoThread job(nullptr, &env().ctx, region, auth);
                job.start();
                // The job runs on its own thread. Waiting puts its whole run into the measured
                // time and makes op_result ready to read.
                job.wait();
                // One failed job keeps ok false for the rest of the run, however many succeed
                // later.
                ok = ok && job.op_result.success;
            },
            [&] {
                Gil gil;
                py::dict scope;
                // The script runs with this dict as its globals, so it sees the server address as
                // the variable url.
                scope["url"] = to_py(moto.url());
                py::exec(R"(
import boto3
s = boto3.session.Session(aws_access_key_id="AKIABENCHSAVEJOB0001", aws_secret_access_key="bench-secret",
                          region_name="eu-west-1")
s.client("sts", endpoint_url=url).get_caller_identity()
s.client("iam", endpoint_url=url).get_user()
)",
                         scope);
            });
        bench_pairs::report(state, {{"the save job against moto ÷ the same two boto3 calls made directly", ours,
                                     base, Goal::ratio_at_most, 1.3}});
    }
    if (!ok) state.SkipWithError("a save job failed");
}

}  // namespace

BENCHMARK(BM_AddDialogWith20Profiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AccountListWithStoredKeys)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SettingsDialogShown)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SaveJobAgainstMoto)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    // The platform plugin is chosen when QApplication is constructed, so this has to come before
    // it. A platform set by the caller is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PyRuntime::start();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Comes after the last benchmark, since their baselines still call into Python.
    PyRuntime::stop();
    return 0;
}
