// The transfers and pages road on the real executable: a folder sent from
// this machine's files to a node of this machine and back, a copy within the
// node, the quick upload of a worksheet, the node's notebook, model index and
// Airflow pages, Help on a local address, and a node that dies mid-upload.
// The node is launched through the core library before the studio starts,
// under the same HOME. The steps build on each other: they run in order on
// one studio.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>
#include <QThread>
#include <csignal>

#include "halvoracore/cloud/cloud_manager.h"
#include "halvoracore/cloud/api_manager.h"
#include "halvoracore/node_api/records/models.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/worksheet/wsm.h"
#include "model_build.h"
#include "model_data.h"
#include "road_node.h"
#include "studio.h"
#include "walk.h"

using e2e::columns_of;
using e2e::dump;
using e2e::read_all;
using e2e::json_strings;
using e2e::Studio;
using namespace halvoracore;

namespace {

// Compared letter for letter with the text of the transfer tab's button: wait_transfer_done takes
// it as the sign that a transfer is complete, and the last step checks that the button does not
// show it.
const QString kDone = QStringLiteral("File transfer completed - close tab");
// One name with a blank and letters beyond ASCII, one empty file.
const QStringList kFiles = {QStringLiteral("a b \u00e4\u00df\u00f8.csv"), QStringLiteral("empty.txt"),
                            QStringLiteral("data.bin")};

// A transfer names what it writes with its blanks as "_".
QString arrived(QString name) { return name.replace(' ', '_'); }

// Makes the parent folders first, since opening a file for writing does not create them. An empty
// array counts as written: write returns 0, which equals its size, and the open has already made
// the file.
bool write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A linear congruential generator with a fixed seed, so the same n gives the same bytes on each
// run. The quint32 product is meant to wrap. The first step gives 12345 * 1103515245 + 12345 =
// 3554416254 modulo 2^32, whose top byte is 0xD3.
QByteArray some_bytes(int n) {
    QByteArray b(n, '\0');
    quint32 x = 12345;
    for (int i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles: the lowest one merely alternates.
        b[i] = char(x >> 24);
    }
    return b;
}

}  // namespace

// The suite's shared state sits in static members of the base templates, which take this class as
// their argument so that another suite gets its own copies. gtest makes a new fixture object for
// each test, so what one step leaves for a later one has to be static or on disk.
class TransferRoad : public e2e::Walk<TransferRoad>, protected e2e::RoadNode<TransferRoad> {
protected:
    static void SetUpTestSuite() {
        // A non-empty text is the reason for the failure. Kept in start_error, it makes
        // Walk::SetUp skip each step; TearDownTestSuite still runs then, and quit_studio copes
        // with there being no studio.
        start_error = launch_node(QStringLiteral("Transfers walk"));
        if (!start_error.isEmpty()) return;
        // The two folders are targets of later steps: uploads are pasted or sent into data, the
        // copy within the node goes to copies, and the notebook page is recognised by the name
        // copies in its listing.
        QDir().mkpath(node_home() + "/data");
        QDir().mkpath(node_home() + "/copies");
        // A notebook of one cell for the notebook page to run.
        write_file(node_home() + "/data/road.ipynb",
                   R"nb({"cells": [{"cell_type": "code", "execution_count": null, "metadata": {}, "outputs": [],
 "source": ["print('road-cell', 6 * 7)"]}], "metadata": {"kernelspec": {"display_name": "Python 3",
 "language": "python", "name": "python3"}}, "nbformat": 4, "nbformat_minor": 4})nb");
        // Help's documentation on a page of this machine.
        QString app_conf = QString::fromUtf8(read_all(HALVORA_SOURCE_DIR "/halvora/options_store/app.conf"));
        // The pattern stops at the end of the line, so the other settings stay as they are. With
        // no docs_url line nothing is replaced, and the contains check below reports it.
        app_conf.replace(QRegularExpression("docs_url *=[^\n]*"), "docs_url = " + QUrl::fromLocalFile(docs_page()).toString());
        // The conditions run from left to right: the page and the settings are written only when
        // the setting was found, and the first failure ends the setup. Both files have to be in
        // place before the studio starts.
        if (!app_conf.contains("docs_url") || !write_file(docs_page(), "<html><head><title>Road docs</title></head>"
                                                                   "<body>The studio's own guide</body></html>") ||
            !write_file(QDir::homePath() + "/.halvora/app.conf", app_conf.toUtf8())) {
            start_error = QStringLiteral("could not write the documentation settings");
            return;
        }
        // Started last, over the node and settings made above. The notebook step reads the file
        // named here to see what was handed to the browser.
        start_studio({{"HALVORA_BROWSER_LOG", browser_log()}});
    }
    static void TearDownTestSuite() {
        // The studio closes before the search, so that files it writes while closing are searched
        // too.
        quit_studio();
        // The embedded browser leaves nothing of the notebook's login behind.
        if (!notebook_token.isEmpty()) {
            // Searched only with a token at hand: an empty one is contained in any byte array, so
            // each file would be reported. Hidden lets the search enter dot folders, where
            // programs tend to keep their profiles and caches.
            QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
            QStringList holding;
            while (it.hasNext()) {
                const QString path = it.next();
                // The node's own folder keeps its service's token by design.
                if (path.startsWith(QDir::homePath() + "/.halvora/")) continue;
                // Paths are gathered instead of stopping at the first, so that one failure names
                // all the files that hold the token.
                if (read_all(path).contains(notebook_token)) holding << path;
            }
            EXPECT_TRUE(holding.isEmpty()) << holding.join(", ").toStdString();
        }
        terminate_node();
    }
    // Set by the notebook page step once it has read the token from the node's files. It stays
    // empty when that step was skipped or did not get so far, and the search at the end of the
    // suite is then left out.
    static inline QByteArray notebook_token;
    static QString docs_page() { return QDir::homePath() + "/docs/index.html"; }
    static QString browser_log() { return QDir::homePath() + "/browser.log"; }
    static QString home_name() { return QFileInfo(QDir::homePath()).fileName(); }

    // Asked of the studio anew at each call. The steps take the count just before an action and
    // wait for that count plus one, which shows that the action opened a tab.
    int tab_count() { return studio->must("tabs").value("tabs").toArray().size(); }
    QString current_tab_text() {
        for (const QJsonValue& t : studio->must("tabs").value("tabs").toArray())
            if (t.toObject().value("current").toBool()) return t.toObject().value("text").toString();
        return QString();
    }
    // Switches tab and connection kind only where they differ from what is wanted, so a step can
    // call it whatever the step before left open. A failed ASSERT returns from this helper only;
    // the calling test goes on, but the failure is recorded and breaks the walk.
    void to_explore(const QString& kind) {
        if (current_tab_text() != "Explore") {
            studio->must("action", {{"name", "action_main_explore_0"}});
            ASSERT_TRUE(studio->wait_until([&] { return current_tab_text() == "Explore"; }));
        }
        if (studio->must("text", {{"name", "conn_type_list_widget"}}).value("text").toString() != kind)
            studio->must("item", {{"name", "conn_type_list_widget"}, {"path", QJsonArray{kind}}});
    }
    // Clicks a tree row once the tree has listed it (parents opened first).
    void pick(const QJsonArray& path, bool anywhere = false) {
        // The predicate sets no condition of its own. Whether the row was really found and clicked
        // is decided by the ok flag of the reply, checked below.
        const QJsonObject r =
            studio->wait_for("item", {{"name", "navigate_tree_view"}, {"path", path}, {"anywhere", anywhere}},
                             [](const QJsonObject&) { return true; });
        ASSERT_TRUE(r.value("ok").toBool()) << dump(path).toStdString() << ": " << dump(r).toStdString();
    }
    // The user starts a listed transfer that does not start on its own.
    void start_transfer() {
        // The text decides whether to click, since the same button closes the tab once the
        // transfer is complete. A transfer that started by itself shows another text and is left
        // alone.
        const QJsonObject b = studio->wait_for("find", {{"name", "start_transfer_button"}, {"scope", "tab"}},
                                               [](const QJsonObject& r) { return r.value("enabled").toBool(); });
        if (b.value("text").toString() == "Start Transfer")
            studio->must("click", {{"name", "start_transfer_button"}, {"scope", "tab"}});
    }
    // The transfer tab that the last step opened, once every file is whole:
    // its file rows (path, size, time, percentage).
    QJsonArray wait_transfer_done(int timeout_ms = 120000) {
        // Harmless for a transfer already under way, as start_transfer clicks only on the text
        // "Start Transfer".
        start_transfer();
        const QJsonObject b = studio->wait_for(
            "find", {{"name", "start_transfer_button"}, {"scope", "tab"}},
            [](const QJsonObject& r) { return r.value("text").toString() == kDone && r.value("enabled").toBool(); },
            timeout_ms);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a timeout the rows are still read and returned.
        EXPECT_EQ(b.value("text").toString(), kDone) << dump(b).toStdString();
        return studio->must("rows", {{"name", "file_transfer_tree_view"}, {"scope", "tab"}}).value("rows").toArray();
    }
    // Every listed file stands at 100 %; the names listed.
    static QStringList names_at_100(const QJsonArray& cells) {
        // An empty table gives an empty list and no failure here, so a step that cares which files
        // were sent compares the returned names.
        QStringList out;
        for (const QJsonValue& row : cells) {
            // Column 0 is the path, cut down to its file name, and column 3 the percentage. A
            // missing cell or one that is not a plain number becomes 0 and fails the check.
            const QStringList c = json_strings(row);
            EXPECT_GE(c.value(3).toDouble(), 100.0) << c.join(" | ").toStdString();
            out << QFileInfo(c.value(0)).fileName();
        }
        // Sorted so that a comparison does not depend on the order in which the rows are listed.
        out.sort();
        return out;
    }
    void close_transfer_tab() {
        // To be called only when the transfer is complete, while the button stands for closing the
        // tab. The tab count falling by one confirms that it closed.
        const int before = tab_count();
        studio->must("click", {{"name", "start_transfer_button"}, {"scope", "tab"}});
        EXPECT_TRUE(studio->wait_until([&] { return tab_count() == before - 1; }));
    }

};

// Lays the ground for later steps: the local folder road_up is what the download and the copy are
// compared with, and its copy on the node is the source for both and for the file fetched from the
// notebook page.
TEST_F(TransferRoad, UploadsAFolderOfThreeFilesFromThisMachine) {
    Studio& s = *studio;
    const QString up = QDir::homePath() + "/road_up";
    ASSERT_TRUE(write_file(up + "/" + kFiles[0], "a,b\n1,\xc3\xa4\n"));
    ASSERT_TRUE(write_file(up + "/" + kFiles[1], QByteArray()));
    ASSERT_TRUE(write_file(up + "/" + kFiles[2], some_bytes(300000)));

    ASSERT_TRUE(s.choose_node(node->name));
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"samples", "data", "boston.csv"}},
                        {"anywhere", true}},
               [](const QJsonObject&) { return true; });

    // The copy is taken in the local tree and pasted after the switch to the node's tree, so it
    // has to outlive the change of connection kind. The paste goes to the row picked last, which
    // is data.
    pick({home_name(), "road_up"}, true);
    s.must("action", {{"name", "copy"}});
    to_explore("Cloud Node File");
    pick({"data"});
    const int tabs = tab_count();
    s.must("action", {{"name", "paste"}});
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; })) << dump(s.must("tabs")).toStdString();
    EXPECT_TRUE(current_tab_text().startsWith("File Transfer")) << current_tab_text().toStdString();
    const QJsonArray cells = wait_transfer_done();
    // The rows show the names as they are at the source, with blanks, so the list is compared with
    // kFiles itself and not with the arrived names.
    QStringList want = kFiles;
    want.sort();
    EXPECT_EQ(names_at_100(cells).join(" | ").toStdString(), want.join(" | ").toStdString()) << dump(cells).toStdString();
    for (const QString& f : kFiles)
        EXPECT_EQ(read_all(node_home() + "/data/road_up/" + arrived(f)), read_all(up + "/" + f))
            << f.toStdString() << " among " << QDir(node_home() + "/data/road_up").entryList(QDir::Files).join(" | ").toStdString();
    // Equal empty contents need not prove that the file is there, so its presence is checked by
    // itself.
    EXPECT_TRUE(QFileInfo(node_home() + "/data/road_up/" + kFiles[1]).isFile());
    // The first file must stand only under its changed name: "a b" became "a_b", and no second
    // copy keeps the blanks.
    EXPECT_FALSE(QFileInfo::exists(node_home() + "/data/road_up/" + kFiles[0]));
    close_transfer_tab();
}

// Needs data/road_up on the node from the upload step. The names already carry "_" there, so the
// files come back under the arrived names and are compared with the originals in road_up.
TEST_F(TransferRoad, DownloadsTheFolderBackEqual) {
    Studio& s = *studio;
    const QString down = QDir::homePath() + "/road_down";
    QDir().mkpath(down);
    to_explore("Cloud Node File");
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"data"}}, {"how", "expand"}},
               [](const QJsonObject&) { return true; });
    pick({"data", "road_up"});
    const int tabs = tab_count();
    // The answer is handed over before the action, because the folder question comes up while the
    // action runs.
    s.answer_prompt(down);
    s.must("action", {{"name", "download"}});
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; })) << dump(s.prompts()).toStdString();
    names_at_100(wait_transfer_done());
    for (const QString& f : kFiles) {
        EXPECT_TRUE(QFileInfo(down + "/road_up/" + arrived(f)).isFile()) << f.toStdString();
        EXPECT_EQ(read_all(down + "/road_up/" + arrived(f)), read_all(QDir::homePath() + "/road_up/" + f)) << f.toStdString();
    }
    close_transfer_tab();
}

TEST_F(TransferRoad, CopiesAFileWithinTheNode) {
    Studio& s = *studio;
    to_explore("Cloud Node File");
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"data"}}, {"how", "expand"}},
               [](const QJsonObject&) { return true; });
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"data", "road_up"}}, {"how", "expand"}},
               [](const QJsonObject&) { return true; });
    pick({"data", "road_up", arrived(kFiles[0])});
    s.must("action", {{"name", "copy"}});
    pick({"copies"});
    const int tabs = tab_count();
    s.must("action", {{"name", "paste"}});
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; }));
    // Comparing the joined list shows that exactly one file was listed. The source is the node's
    // own copy, so the row has the name with "_", unlike in the upload step.
    EXPECT_EQ(names_at_100(wait_transfer_done()).join(",").toStdString(), arrived(kFiles[0]).toStdString());
    EXPECT_EQ(read_all(node_home() + "/copies/" + arrived(kFiles[0])), read_all(QDir::homePath() + "/road_up/" + kFiles[0]));
    close_transfer_tab();
}

TEST_F(TransferRoad, QuickUploadOfASortedWorksheetOpensItFromTheNode) {
    Studio& s = *studio;
    to_explore("Local File");
    pick({"samples", "data", "boston.csv"}, true);
    s.wait_for("grid", {{"name", "table_view"}, {"scope", "tab"}, {"count", 1}},
               [](const QJsonObject& g) { return columns_of(g).contains("MEDV"); });
    int tabs = tab_count();
    s.must("click", {{"text", "Load"}, {"scope", "tab"}});
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; }));
    s.wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 506; });
    // The tab's text is also the base name of the files made for the upload: the one under the
    // node's uploads and the temporary one on this machine, both checked below.
    const QString sheet = current_tab_text();
    s.must("header", {{"column", "RM"}});
    s.must("action", {{"name", "sort_asc"}});
    s.wait_ready();
    // 3.561 as the first RM value shows that the sort has taken effect. Waiting for the row count
    // alone would not, as it is 506 before and after.
    const QJsonObject sorted =
        s.wait_grid([](const QJsonObject& g) { return e2e::column_values(g, "RM").value(0) == "3.561"; }, 506);
    ASSERT_EQ(e2e::column_values(sorted, "RM").value(0), "3.561");

    // Profiling needs a node: the worksheet goes to the node first. The
    // question whether to compare with the first load is answered No.
    s.must("env", {{"name", "HALVORA_MSGBOX_ANSWER"}, {"value", "No"}});
    // Counted again, now with the worksheet tab included. The transfer tab comes and goes, so one
    // more tab than this is left at the end.
    tabs = tab_count();
    s.must("action", {{"name", "profile"}});
    const QString uploaded = node_home() + "/uploads/" + sheet + ".csv";
    // The size of a missing file is 0, so this waits for the file to appear and to hold its first
    // bytes. The wait below covers the rest of the transfer.
    ASSERT_TRUE(s.wait_until([&] { return QFileInfo(uploaded).size() > 0; }, 120000))
        << uploaded.toStdString() << "\n" << dump(s.must("tabs")).toStdString();
    // The transfer tab closes itself and a worksheet opens on the node's file.
    ASSERT_TRUE(s.wait_until([&] {
        // The count alone would also fit while the transfer tab is open, so its title is ruled
        // out, and so is the first worksheet, which may become current in between.
        const QString t = current_tab_text();
        return tab_count() == tabs + 1 && t != sheet && !t.startsWith("File Transfer");
    }, 120000)) << dump(s.must("tabs")).toStdString();
    s.must("env", {{"name", "HALVORA_MSGBOX_ANSWER"}, {"value", ""}});
    const QJsonObject opened =
        s.wait_grid([](const QJsonObject& g) { return g.value("row_count").toInt() == 506; }, 506);
    EXPECT_EQ(columns_of(opened), columns_of(sorted));
    // Equal rows in equal order show that the sorted state was sent, and not the file as first
    // loaded.
    EXPECT_EQ(e2e::grid_rows(opened), e2e::grid_rows(sorted));
    // The copy made to send it is gone from this machine.
    EXPECT_FALSE(QFileInfo::exists(QDir::homePath() + "/.halvora/temp/" + sheet + ".csv"));
}

namespace {

// Opens a service page of the node from the Cloud Nodes tab, on its row.
// The count of tabs before it.
int open_service(Studio& s, const QString& action, const QString& node_name) {
    s.must("action", {{"name", "action_main_cloud_0"}});
    s.wait_for("tabs", {}, [](const QJsonObject& t) {
        for (const QJsonValue& v : t.value("tabs").toArray())
            if (v.toObject().value("text").toString() == "Cloud Nodes" && v.toObject().value("current").toBool())
                return true;
        return false;
    });
    s.wait_for("item", {{"name", "nodes_tree_view"}, {"path", QJsonArray{node_name}}, {"column", 2}},
               [](const QJsonObject&) { return true; });
    // Counted only after the Cloud Nodes tab is current, since going there may itself open a tab.
    // The callers wait for this count plus one.
    const int tabs = s.must("tabs").value("tabs").toArray().size();
    s.must("action", {{"name", action}, {"tab", 1}});
    return tabs;
}

}  // namespace

TEST_F(TransferRoad, TheNotebookPageShowsTheNodesFilesAndOpensInABrowserWithoutItsToken) {
    Studio& s = *studio;
    const int tabs = open_service(s, "notebook", node->name);
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; })) << dump(s.must("tabs")).toStdString();
    const QJsonObject page = s.wait_for("web", {}, [](const QJsonObject& w) {
        return w.value("loaded").toBool() && w.value("text").toString().contains("copies");
    }, 90000);
    EXPECT_TRUE(page.value("text").toString().contains("copies")) << dump(page).left(3000).toStdString();
    EXPECT_TRUE(page.value("text").toString().contains("uploads")) << dump(page).left(3000).toStdString();
    EXPECT_TRUE(QUrl(page.value("url").toString()).path().startsWith("/tree")) << dump(page).toStdString();

    s.must("action", {{"name", "open_in_browser"}});
    ASSERT_TRUE(s.wait_until([&] { return !read_all(browser_log()).isEmpty(); }, 30000));
    const QByteArray logged = read_all(browser_log());
    EXPECT_TRUE(logged.contains("login-")) << logged.toStdString();
    QDirIterator it(node_dir(), {"token"}, QDir::Files,
                    QDirIterator::Subdirectories);
    QByteArray token;
    // Several services may keep a file called token, so the path has to name jupyter. The content
    // is trimmed because a trailing newline would stop the token from matching inside a log line,
    // and the check for its absence would then pass without proving anything.
    while (it.hasNext() && token.isEmpty())
        if (it.next().contains("jupyter")) token = read_all(it.filePath()).trimmed();
    // Has to stop the test here: an empty token counts as contained in the log, and the check
    // below would fail for the wrong reason.
    ASSERT_FALSE(token.isEmpty());
    notebook_token = token;
    EXPECT_FALSE(logged.contains(token)) << logged.toStdString();
}

TEST_F(TransferRoad, ANotebookOpenedFromTheExploreTabRunsACellAndDownloads) {
    Studio& s = *studio;
    to_explore("Cloud Node File");
    s.wait_for("item", {{"name", "navigate_tree_view"}, {"path", QJsonArray{"data"}}, {"how", "expand"}},
               [](const QJsonObject&) { return true; });
    pick({"data", "road.ipynb"});
    const int tabs = tab_count();
    s.must("click", {{"text", "Load"}, {"scope", "tab"}});
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; })) << dump(s.must("tabs")).toStdString();
    QJsonObject page = s.wait_for("web", {}, [](const QJsonObject& w) {
        return w.value("loaded").toBool() && QUrl(w.value("url").toString()).path().startsWith("/notebooks/");
    }, 90000);
    ASSERT_TRUE(QUrl(page.value("url").toString()).path().endsWith("/data/road.ipynb")) << dump(page).toStdString();

    // The cell runs once the kernel is up; its output shows in the page.
    const QString run = "if (window.Jupyter && Jupyter.notebook && Jupyter.notebook.kernel &&"
                        " Jupyter.notebook.kernel.is_connected()) Jupyter.notebook.execute_all_cells();";
    // The condition also does the work: while the output is missing, it asks the page to run the
    // cells, then pauses half a second. The script does nothing until the kernel is connected, and
    // repeated runs print the same line. The text "road-cell 42" can come only from a run, since
    // the source has 6 * 7.
    page = s.wait_for("web", {}, [&](const QJsonObject& w) {
        if (w.value("text").toString().contains("road-cell 42")) return true;
        s.must("js", {{"code", run}});
        QThread::msleep(500);
        return false;
    }, 90000);
    EXPECT_TRUE(page.value("text").toString().contains("road-cell 42")) << dump(page).left(3000).toStdString();

    // A file of the node downloaded from the page, saved where the dialog says.
    const QString saved = QDir::homePath() + "/road_nb/data.bin";
    QDir().mkpath(QFileInfo(saved).path());
    s.answer_prompt(saved);
    // The click on a link with a download attribute is made by script. The file is the data.bin
    // that the upload step put on the node, so it can be compared with the local original.
    s.must("js", {{"code", "var a = document.createElement('a'); a.href = '/files/data/road_up/data.bin?download=1';"
                           " a.download = 'data.bin'; document.body.appendChild(a); a.click();"}});
    const QString done = "Finished downloading " + saved;
    const QJsonObject status = s.wait_for("status", {}, [&](const QJsonObject& r) {
        // Looked up among the messages seen so far and not just the current one, which a later
        // message may have replaced.
        return json_strings(r.value("seen")).contains(done);
    }, 60000);
    EXPECT_TRUE(json_strings(status.value("seen")).contains(done)) << dump(status).toStdString();
    EXPECT_EQ(read_all(saved), read_all(QDir::homePath() + "/road_up/data.bin"));
}

namespace {

// An iris model built and registered on the node through the core library,
// as the model road builds one from the window; the name it was given.
QString build_and_register_iris(const CloudNodePtr& node, CloudManager* cm, QString* why) {
    // Expects *why to be empty on entry, as the last line takes an empty text for success. The
    // file is written straight into the node's home folder on this machine, which the node itself
    // knows as /home/ubuntu.
    if (!write_file(CloudManager::local_nodes_dir() + "/" + node->uuid + "/home/iris.csv", halvora_test::iris_csv())) {
        *why = QStringLiteral("could not write iris.csv");
        return {};
    }
    WorksheetManager wsm(node, cm);
    auto conf = std::make_shared<NodeFileConnConf>("/home/ubuntu/iris.csv");
    conf->sampling_method = "All";
    const OPResult loaded = wsm.load(conf, make_eng_conf(HLVEng::PANDAS));
    if (!loaded.success) {
        *why = "iris did not load: " + loaded.msg;
        return {};
    }
    ModelConfig c;
    c.model_name = "Road iris";
    c.target = "target";
    c.re_sample_size = 100000;
    c.problem_type = "CLASSIFICATION";
    c.limit_to_models = "decision_tree";
    c.user_name = "walker";
    c.node_name = node->name;
    c.build_for_excel = false;
    c.log_exp_name = "road";
    c.build_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The name is taken from the configuration that comes back, not from the one sent, so the page
    // is searched for the name the model was really given.
    c = halvora_test::build_and_register(wsm, c, 1500, why);
    return why->isEmpty() ? c.model_name : QString();
}

}  // namespace

TEST_F(TransferRoad, TheMLflowPageShowsTheRegisteredModel) {
    Studio& s = *studio;
    QString why;
    const QString model = build_and_register_iris(node, cm.get(), &why);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
    const int tabs = open_service(s, "mlflow", node->name);
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; })) << dump(s.must("tabs")).toStdString();
    const QJsonObject page = s.wait_for("web", {}, [&](const QJsonObject& w) {
        return w.value("loaded").toBool() && w.value("text").toString().contains(model);
    }, 60000);
    EXPECT_TRUE(page.value("text").toString().contains(model)) << dump(page).left(2000).toStdString();
}

TEST_F(TransferRoad, TheAirflowPageSaysOnceThatAirflowIsNotThere) {
    Studio& s = *studio;
    open_service(s, "airflow", node->name);
    ASSERT_TRUE(s.wait_until([&] { return s.boxes().size() > boxes_before; }, 60000));
    // Leaves time for a second box to come up; without the pause, the check for exactly one could
    // pass too early.
    QThread::msleep(1000);
    const QJsonArray shown = [&] {
        QJsonArray out;
        const QJsonArray all = s.boxes();
        for (int i = boxes_before; i < all.size(); ++i) out << all.at(i);
        return out;
    }();
    // Declared before the assertions: TearDown runs even after a fatal failure and would otherwise
    // report this box as unexpected too.
    provoke("Could not connect to cloud node and display the page.");
    ASSERT_EQ(shown.size(), 1) << dump(shown).toStdString();
    const QJsonObject box = shown.at(0).toObject();
    EXPECT_EQ(box.value("msg").toString(), "Could not connect to cloud node and display the page.") << dump(box).toStdString();
    EXPECT_TRUE(box.value("details").toString().contains("Airflow is not installed on this node")) << dump(box).toStdString();
}

TEST_F(TransferRoad, HelpOpensDocsOnTheLocalAddress) {
    Studio& s = *studio;
    const int tabs = tab_count();
    s.must("action", {{"name", "action_main_help_0"}});
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; })) << dump(s.must("tabs")).toStdString();
    EXPECT_EQ(current_tab_text(), "Docs");
    const QJsonObject page = s.wait_for("web", {}, [](const QJsonObject& w) {
        return w.value("loaded").toBool() && w.value("text").toString().contains("guide");
    }, 60000);
    // Fully encoded, so that a home path with blanks or letters beyond ASCII is written as in the
    // page's address.
    EXPECT_EQ(page.value("url").toString(), QUrl::fromLocalFile(docs_page()).toString(QUrl::FullyEncoded));
    EXPECT_EQ(page.value("title").toString(), "Road docs");
}

// Has to stay the last step, because the node is dead afterwards and nothing starts it again.
TEST_F(TransferRoad, ANodeKilledMidUploadLeavesAnErrorAndNoFile) {
    Studio& s = *studio;
    const QString big = QDir::homePath() + "/road_big/big.bin";
    QDir().mkpath(QFileInfo(big).path());
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 400 chunks of 1 MiB make 419430400 bytes, large enough to leave time for the kill while
        // the upload is still running.
        const QByteArray chunk = some_bytes(1 << 20);
        for (int i = 0; i < 400; ++i) f.write(chunk);
    }
    to_explore("Cloud Node File");
    pick({"data"});
    const int tabs = tab_count();
    s.answer_prompt(QJsonArray{big});
    s.must("action", {{"name", "upload"}});
    ASSERT_TRUE(s.wait_until([&] { return tab_count() == tabs + 1; })) << dump(s.prompts()).toStdString();
    // Killed once under way.
    start_transfer();
    // The percentage of the first row, which is the only file sent; 0 while the table is still
    // empty. Above 0 means the upload is under way, and below 100 that there is still something to
    // interrupt.
    const auto progress = [&] {
        const QJsonArray cells =
            s.must("rows", {{"name", "file_transfer_tree_view"}, {"scope", "tab"}}).value("rows").toArray();
        return cells.isEmpty() ? 0.0 : json_strings(cells.at(0)).value(3).toDouble();
    };
    ASSERT_TRUE(s.wait_until([&] { return progress() > 0; }, 60000));
    ASSERT_LT(progress(), 100.0) << "the upload ended before the node could be killed";
    const QJsonObject run = QJsonDocument::fromJson(
        read_all(CloudManager::local_nodes_dir() + "/" + node->uuid + ".json")).object();
    const qint64 pid = qint64(run.value("pid").toDouble());
    // A missing pid reads as 0, and kill with 0 would signal the whole process group of the test,
    // the test included.
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the node gets no chance to tidy up or to say goodbye to the
    // studio.
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);

    // The number of boxes before this step is also the index of the first new one.
    const int seen = boxes_before;
    ASSERT_TRUE(s.wait_until([&] { return s.boxes().size() > seen; }, 120000)) << "no box after the node died";
    const QJsonObject box = s.boxes().at(seen).toObject();
    // The wording is left open: whatever this first box says is accepted for TearDown, while its
    // kind is checked below. A further error box with another text would still fail the step.
    provoke(box.value("msg").toString());
    EXPECT_EQ(box.value("kind").toString(), "error") << dump(box).toStdString();
    EXPECT_TRUE(current_tab_text().startsWith("File Transfer")) << current_tab_text().toStdString();
    EXPECT_NE(s.must("text", {{"name", "start_transfer_button"}, {"scope", "tab"}}).value("text").toString(), kDone);
    // Read from disk, as the node can no longer answer. The part that was sent must not stand
    // under the file's final name, where it could be taken for the whole.
    EXPECT_FALSE(QFileInfo::exists(node_home() + "/data/big.bin"));
}
