// Scripts and database driver installers run on the ready node.
#include <memory>

#include <halvoracore/base/util.h>

#include "browse_page/explore_tab.h"
#include "browse_page/run_script_thread.h"
#include "runtime_context/dialog_seam.h"
#include "source_contracts/i_explore_connections.h"

using namespace halvoracore;

namespace {

// One wording for three refusals: nothing selected, a folder selected, or a file with another
// extension.
const QString kNotAScript = QStringLiteral("You must select a script file ( .sh | .py | .command ) to run");

}  // namespace

void ExploreTab::_on_run_script() {
    logger->debug(QStringLiteral("Will Run script"));
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer) return;
    if (!_verify_cloud_node()) return;
    const auto element = explorer->selected_tree_element;
    if (!element || element->is_folder) {
        msg_box->error(kNotAScript, QString(), QString(), true);
        return;
    }
    const QString script_path = element->key;
    logger->debug("Script path: " + script_path);
    const QString ext = FilePathUtil::get_extension(script_path);
    // The extension is compared with its leading dot, so "/home/ubuntu/notes.txt" stops here,
    // before the sudo question is asked or a worker is opened.
    if (ext != QLatin1String(".sh") && ext != QLatin1String(".py") && ext != QLatin1String(".command")) {
        msg_box->error(kNotAScript, QString(), QString(), true);
        return;
    }
    bool ok = false;
    const QString item = DialogSeam::get_item(tab_widget, QStringLiteral("Run Script Dialog"),
                                              QStringLiteral("Run As Sudo?"), {QStringLiteral("Yes"), QStringLiteral("No")},
                                              0, false, &ok);
    // Closing the dialog leaves ok false, which must not be read as "No": nothing is started.
    if (!ok || item.isEmpty()) return;
    _start_run_script_(script_path, item == QLatin1String("Yes"), QStringLiteral("Run script finished"),
                       QStringLiteral("Error occurred while running script"));
}

void ExploreTab::_on_install_driver() {
    IExploreConnections* explorer = active_conn_explorer();
    if (!explorer || !explorer->conn_type) return;
    if (!_verify_cloud_node()) return;
    // The installer is found by naming rule alone: POSTGRESQL gives "postgresql" and so
    // ".../connectors/install_postgresql_driver.sh". A new kind needs a script whose name follows
    // its enum member.
    const QString kind = hlv_conn_member_name(*explorer->conn_type).toLower();
    const QString path = CoreDef::NODE_HOME_PATH + QStringLiteral("/halvora/scripts/connectors/install_") + kind + "_driver.sh";
    show_status_bar("Starting to install " + kind + " driver.");
    _start_run_script_(path, false, "Finished installing " + kind + " driver.",
                       "Error occurred while installing " + kind + " driver.");
}

void ExploreTab::_start_run_script_(const QString& script_path, bool run_as_sudo, const QString& success_msg,
                                    const QString& error_msg) {
    // Each job reports itself, even when a newer one has taken the field.
    auto self = std::make_shared<QPointer<RunScriptThread>>();
    // The finish handler has to name a job that does not exist until this constructor returns. It
    // therefore captures a shared holder, which is filled right after and before start(). The
    // QPointer in it turns null if the job is deleted first, and _run_script_finished then returns
    // at once.
    auto* job = new RunScriptThread(tab_widget, runtime_context, api_manager.get(), script_path, run_as_sudo,
                                    [this, self]() { _run_script_finished(*self); }, success_msg, error_msg);
    *self = job;
    // A finished job that was reported goes once it is replaced.
    if (run_script_thread && run_script_thread->property("reported").toBool()) run_script_thread->deleteLater();
    // A job that is still unreported when it loses the field stays alive here;
    // _run_script_finished deletes it after its report.
    run_script_thread = job;
    job->start();
}

void ExploreTab::_run_script_finished(RunScriptThread* job) {
    if (!job) return;
    job->setProperty("reported", true);
    // A failure in a box introduced by the job's error text; a success in the
    // status bar, whose text the job has set.
    struct Drop {
        // The destructor runs after notify_thread_result below, which still reads the job. A job
        // that holds the field is kept, so that its result stays readable until the next run
        // replaces it.
        ExploreTab* tab;
        RunScriptThread* job;
        ~Drop() {
            if (tab->run_script_thread != job) job->deleteLater();
        }
    } drop{this, job};
    notify_thread_result(job, !job->op_result.success);
}
