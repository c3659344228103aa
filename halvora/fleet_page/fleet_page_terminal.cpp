// A terminal on the selected node, and its service pages.
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>

#include <halvoracore/base/err.h>

#include <halvoracore/cloud/cloud_manager.h>
#include <halvoracore/cloud/instance_files_mgr.h>

#include "runtime_context/context_services.h"
#include "fleet_page/fleet_page.h"
#include "runtime_context/service_url.h"

using halvoracore::CloudNodePtr;

namespace {
// Thrown by terminal_commands for a system it has no command for.
HLV_EXCEPTION(SystemError)
}

// Turns a kernel type, as QSysInfo names it, into command lines: the first entry of each list is
// the program, the rest its arguments. It starts nothing itself. The lists for winnt and darwin
// are steps to run in turn; those for linux are alternatives, marked by first_found, of which one
// is enough.
FleetPage::TerminalCommands FleetPage::terminal_commands(const QString& system, const QString& script) {
    TerminalCommands out;
    if (system == QLatin1String("winnt")) {
        // the console stays open after the script (/k)
        out.commands << QStringList{QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("start"),
                                    QStringLiteral("cmd"), QStringLiteral("/k"), script};
    } else if (system == QLatin1String("darwin")) {
        // The chmod has to stay ahead of the open, since Terminal runs the script as a program and
        // the caller works through the list in order.
        out.commands << QStringList{QStringLiteral("chmod"), QStringLiteral("+x"), script}
                     << QStringList{QStringLiteral("open"), QStringLiteral("-a"), QStringLiteral("Terminal"), script};
    } else if (system == QLatin1String("linux")) {
        // the script itself ends in an interactive shell, so the window stays
        out.first_found = true;
        // The order is the order of preference: with gnome-terminal absent and xterm installed,
        // the caller passes over the first, tries the second, and reaches xterm if that one is
        // absent too.
        out.commands << QStringList{QStringLiteral("gnome-terminal"), QStringLiteral("--"), script}
                     << QStringList{QStringLiteral("x-terminal-emulator"), QStringLiteral("-e"), script}
                     << QStringList{QStringLiteral("xterm"), QStringLiteral("-e"), script};
    } else {
        // For example, freebsd ends here, as the names are compared whole.
        throw SystemError(QStringLiteral("Don't know how to open ssh terminal for your OS"));
    }
    return out;
}

// Writes the node's connection script, then opens it in a terminal by the road that
// terminal_commands gives for this system. The node need not be ready, unlike for the service
// pages.
void FleetPage::_on_ssh() {
    const CloudNodePtr node = _get_selected_node();
    if (!node) {
        msg_box->information(QStringLiteral("Node is not selected, please select a node to use ssh connection."));
        return;
    }
    const QString path = halvoracore::InstanceFilesManager().save_ssh_connection_file(node->uuid, node->dns_address);
    // Sets the owner's read, write and execute rights and drops those of group and others. The
    // execute right is needed where the terminal starts the script directly.
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const TerminalCommands road = terminal_commands(QSysInfo::kernelType(), path);
    if (!road.first_found) {
        // execute waits for each step to end, which keeps the steps in order. The exit codes are
        // not looked at.
        for (const QStringList& c : road.commands) QProcess::execute(c.front(), c.mid(1));
    } else {
        bool opened = false;
        for (const QStringList& c : road.commands) {
            const QString exe = QStandardPaths::findExecutable(c.front());
            // An empty path means the program was not found on the search path, so the next one
            // gets its turn.
            if (exe.isEmpty()) continue;
            // Detached, so the terminal outlives the studio. A program that is found but fails to
            // start also lets the loop go on.
            if (QProcess::startDetached(exe, c.mid(1))) {
                opened = true;
                break;
            }
        }
        if (!opened) {
            popup_error(
                QStringLiteral("No terminal program found (gnome-terminal, x-terminal-emulator, xterm). Install "
                               "the Debian package gnome-terminal."));
            return;
        }
    }
    show_status_bar(QStringLiteral("Opening terminal for node ") + node->name);
}

// Shared by the three service buttons. For a node named gpu1, the notebook's tab is titled "gpu1
// Notebook" and its tool tip reads "jupyter notebook on gpu1". The page itself is opened by
// whoever listens to the signal.
void FleetPage::open_service_page_(const QString& ext_svc_name, const QString& path, const QString& tab_suffix,
                                   const QString& tool_tip_prefix, const QString& not_ready_msg) {
    const CloudNodePtr node = _get_selected_node();
    // The pointer is tested first, so ready is not read through a null node.
    if (!node || !node->ready) {
        popup_error(not_ready_msg, QString(), QString(), QString(), true);
        return;
    }
    signals()->on_open_ext_svc_web_page(ext_svc_name, ServiceUrl::page(path), node, node->name + tab_suffix,
                                        tool_tip_prefix + node->name);
}

void FleetPage::_on_notebook() {
    open_service_page_(QStringLiteral("jupyter_lab"), QStringLiteral("/lab"), QStringLiteral(" Notebook"),
                       QStringLiteral("jupyter notebook on "),
                       QStringLiteral("Please select a node which is ready to use Jupyter Notebook"));
}

// Passes a null path, where the notebook asks for /lab.
void FleetPage::_on_mlflow() {
    open_service_page_(QStringLiteral("mlflow"), QString(), QStringLiteral(" MLflow"), QStringLiteral("MLflow UI on "),
                       QStringLiteral("Please select a node which is ready to use MLflow"));
}

void FleetPage::_on_airflow() {
    open_service_page_(QStringLiteral("airflow"), QString(), QStringLiteral(" Airflow"),
                       QStringLiteral("Airflow UI on "),
                       QStringLiteral("Please select a node which is ready to use Airflow"));
}
