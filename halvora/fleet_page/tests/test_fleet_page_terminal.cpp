// Terminal: a 0700 script beside the node's folder, opened by the first
// terminal program found, from an argument list; service pages: one event.
#include <QProcess>
#include <QTemporaryDir>

#include "fleet_fixture.h"
#include "halvoracore/cloud/instance_files_mgr.h"

using namespace halvoracore;

namespace {

// PATH for one test, holding only what the test puts there.
class PathFolder {
public:
    // The member initializer saves the old PATH before the body replaces it. From then until the
    // destructor runs, programs are looked up in the temporary folder alone, so a terminal really
    // installed on the machine cannot be picked up.
    PathFolder() : old_(qgetenv("PATH")) { qputenv("PATH", dir.path().toUtf8()); }
    ~PathFolder() { qputenv("PATH", old_); }
    // A program that writes its arguments, one a line, to <name>.args.
    void fake(const QString& name) const {
        const QString path = dir.filePath(name);
        QFile f(path);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QString("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.args'\n").arg(path).toUtf8());
        f.close();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    // An empty list means that the program was not started, or was started without arguments;
    // callers cannot tell the two apart.
    QStringList args_of(const QString& name) const {
        QFile f(dir.filePath(name) + ".args");
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringList out = QString::fromUtf8(f.readAll()).split('\n');
        // Each argument ends with a newline, so the split yields one empty piece too many:
        // "--\n/p\n" gives "--", "/p" and "". That last piece is dropped.
        if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
        return out;
    }
    QTemporaryDir dir;

private:
    QByteArray old_;
};

// Runs the script with a shell that only says where it is and what HOME is.
QString run_script(const QString& script) {
    QTemporaryDir tmp;
    // The blank in the name is deliberate: a script that used $SHELL without quotes would fail to
    // start it.
    const QString shell = tmp.filePath("fake shell");
    QFile f(shell);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\nprintf '%s|%s|%s' \"$HOME\" \"$(pwd)\" \"$1\"\n");
    f.close();
    QFile::setPermissions(shell, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SHELL", shell);
    p.setProcessEnvironment(env);
    // The script is started directly, not handed to a shell, so it must be executable itself. The
    // fake shell's answer comes back as HOME|working directory|first argument.
    p.start(script, QStringList());
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace

TEST_F(FleetTest, TerminalOpensAShellInTheNodesHome) {
    const CloudNodePtr node = launch("Node 6");
    ASSERT_TRUE(node);
    open_page();
    // Placed after launch and open_page, which thus still run with the ordinary PATH.
    PathFolder path;
    path.fake("gnome-terminal");
    path.fake("xterm");
    ASSERT_TRUE(select(node));
    trigger("ssh");
    const QString script = CloudManager::local_nodes_dir() + "/" + node->uuid + ".terminal.sh";
    // The terminal is a separate process, so its arguments turn up some time after the trigger and
    // have to be polled for.
    ASSERT_TRUE(halvora_test::wait_until([&] { return !path.args_of("gnome-terminal").isEmpty(); }, 10000));
    EXPECT_EQ(path.args_of("gnome-terminal"), (QStringList{"--", script}));
    // xterm was on PATH too; its missing record shows that the search stops at the first program
    // found.
    EXPECT_TRUE(path.args_of("xterm").isEmpty());
    EXPECT_TRUE(status.contains("Opening terminal for node Node 6"));
    EXPECT_TRUE(boxes->boxes().isEmpty());
    // The mask keeps only the group and other bits, and none may be left. Mode 0750, for instance,
    // would leave ReadGroup and ExeGroup and fail.
    EXPECT_EQ(
        QFileInfo(script).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                           QFileDevice::WriteOther | QFileDevice::ExeGroup | QFileDevice::ExeOther),
        QFileDevice::Permissions());
    EXPECT_TRUE(QFileInfo(script).isExecutable());
    const QString home = node_dir(node) + "/home";
    // HOME and the working directory must both be the node's home, and -l asks for a login shell.
    EXPECT_EQ(run_script(script), home + "|" + home + "|-l");

    // No terminal program at all: one error box naming the package.
    QFile::remove(path.dir.filePath("gnome-terminal"));
    QFile::remove(path.dir.filePath("xterm"));
    // Cleared so that the check below sees only the second attempt. The boxes need no clearing, as
    // they were just found empty.
    status.clear();
    ASSERT_TRUE(select(node));
    trigger("ssh");
    ASSERT_EQ(boxes->boxes().size(), 1);
    EXPECT_EQ(boxes->boxes()[0].value("kind").toString(), "error");
    EXPECT_EQ(boxes->boxes()[0].value("msg").toString(),
              "No terminal program found (gnome-terminal, x-terminal-emulator, xterm). Install the Debian package "
              "gnome-terminal.");
    EXPECT_TRUE(status.isEmpty());
}

// The command of each system, the path carried as one argument whatever it
// holds; no command for a system with no known terminal.
TEST(TerminalCommands, EachSystemGetsItsCommandsWithThePathAsOneArgument) {
    // Joined into a shell line, this path would break at the blank, the quote and the semicolon.
    // Comparing whole argument lists shows that it stays one element.
    const QString p = "/home/it's a home/.halvora/nodes/n; rm -rf ~.terminal.sh";
    const struct {
        const char* system;
        QList<QStringList> commands;
        // True means that the commands are alternatives, of which the first program found is used;
        // false means that they belong together, as chmod and open do on darwin.
        bool first_found;
    } cases[] = {
        {"winnt", {{"cmd", "/c", "start", "cmd", "/k", p}}, false},
        {"darwin", {{"chmod", "+x", p}, {"open", "-a", "Terminal", p}}, false},
        {"linux", {{"gnome-terminal", "--", p}, {"x-terminal-emulator", "-e", p}, {"xterm", "-e", p}}, true},
    };
    for (const auto& c : cases) {
        const FleetPage::TerminalCommands got = FleetPage::terminal_commands(c.system, p);
        EXPECT_EQ(got.commands, c.commands) << c.system;
        EXPECT_EQ(got.first_found, c.first_found) << c.system;
    }
    for (const char* other : {"freebsd", "solaris", ""}) {
        try {
            FleetPage::terminal_commands(other, p);
            // Reached only when the call above did not throw. The empty system name has to be
            // refused like an unknown one.
            ADD_FAILURE() << "a command for " << other;
        } catch (const HLVException& e) {
            EXPECT_EQ(e.type_name(), "SystemError");
            EXPECT_EQ(e.message(), "Don't know how to open ssh terminal for your OS");
        }
    }
}

// A home whose path holds a blank and a quote; an AWS node's address that
// is no host name.
TEST(InstanceFiles, ScriptsQuoteEveryPathAndRefuseNoHostNames) {
    const QByteArray old_home = qgetenv("HOME");
    QTemporaryDir base;
    const QString odd_home = base.filePath("it's a home");
    ASSERT_TRUE(QDir().mkpath(odd_home));
    // Set before any path is asked for, so that paths built from HOME carry the blank and the
    // quote.
    qputenv("HOME", odd_home.toUtf8());
    const QString uuid = "0b5e7f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
    const QString node_home = CloudManager::local_nodes_dir() + "/" + uuid + "/home";
    // The folder must exist before the script runs, since the expected output has the shell
    // working inside it.
    ASSERT_TRUE(QDir().mkpath(node_home));
    InstanceFilesManager files;
    // The loopback address gives a script that opens a local shell; the host name further down
    // gives one that calls ssh.
    const QString script = files.save_ssh_connection_file(uuid, "127.0.0.1");
    EXPECT_EQ(run_script(script), node_home + "|" + node_home + "|-l");

    // An AWS node: ssh with its key to ubuntu@<dns>, every word quoted.
    const QString aws = files.save_ssh_connection_file("aws-node-1", "ec2-3-4-5-6.eu-west-1.compute.amazonaws.com");
    QFile f(aws);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    // Inside single quotes a quote is written '\'' (close, escaped quote, reopen), so it's becomes
    // 'it'\''s'. The closing exec bash keeps a shell in the window after ssh ends.
    EXPECT_TRUE(text.contains("ssh -i '" +
                              QString(InstanceFilesManager::key_pair_path("aws-node-1")).replace("'", "'\\''") +
                              "' 'ubuntu@ec2-3-4-5-6.eu-west-1.compute.amazonaws.com'\nexec bash\n"))
        << text.toStdString();
    // One case for each danger: a second command, a substitution, a leading dash that ssh would
    // read as an option, a blank, a user part of its own, and no name at all.
    for (const QString& bad : {QString("x; rm -rf ~"), QString("$(id)"), QString("-oProxyCommand=x"), QString("a b"),
                               QString("me@host"), QString()}) {
        try {
            files.save_ssh_connection_file("aws-node-2", bad);
            ADD_FAILURE() << "accepted " << bad.toStdString();
        } catch (const ValueError& e) {
            EXPECT_EQ(e.message(), "Not a host name: " + bad);
        }
    }
    // All the refused names used this one node id, so a script written before the check in any
    // round would show up here.
    EXPECT_FALSE(QFileInfo::exists(CloudManager::local_nodes_dir() + "/aws-node-2.terminal.sh"));
    qputenv("HOME", old_home);
}

TEST_F(FleetTest, ServicePagesOpenThroughOneEventForAReadyNode) {
    const CloudNodePtr node = launch("Node 7");
    ASSERT_TRUE(node);
    open_page();
    QList<QStringList> pages;
    ctx->signals->connect_to_on_open_ext_svc_web_page(
        [&](const QString& svc, const QString& url, const CloudNodePtr& n, const QString& tab, const QString& tip) {
            EXPECT_EQ(n, node);
            pages << QStringList{svc, url, tab, tip};
        },
        win.get());
    for (const char* a : {"notebook", "mlflow", "airflow"}) {
        ASSERT_TRUE(select(node));
        trigger(a);
    }
    // The order is that of the triggers. {port} is still a literal placeholder in the event's
    // address; the page does not fill it in.
    EXPECT_EQ(pages,
              (QList<QStringList>{
                  {"jupyter_lab", "http://127.0.0.1:{port}/lab", "Node 7 Notebook", "jupyter notebook on Node 7"},
                  {"mlflow", "http://127.0.0.1:{port}", "Node 7 MLflow", "MLflow UI on Node 7"},
                  {"airflow", "http://127.0.0.1:{port}", "Node 7 Airflow", "Airflow UI on Node 7"},
              }));
    EXPECT_TRUE(boxes->boxes().isEmpty());
    node->ready = false;
    ASSERT_TRUE(select(node));
    trigger("mlflow");
    EXPECT_EQ(box_texts(), QStringList{"Please select a node which is ready to use MLflow"});
    // Still the three from before: the node that is not ready led to a box and no event.
    EXPECT_EQ(pages.size(), 3);
}
