// The local explorer over a real folder tree in the test's own home folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>
#include <sys/stat.h>

#include "disk_source/local_file_explorer.h"
#include "fold_box/collapsible_box.h"
#include "frame_fixture.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/sources/local_file_meta_tree.h"
#include "halvoracore/pybridge/py.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "peek_panel/preview_manager.h"
#include "peek_panel/preview_widget.h"
#include "ui_peek_panel_widget.h"
#include "event_hub/event_hub.h"
#include "test_support.h"

using namespace halvoracore;
using halvora_test::DialogScript;
using halvora_test::MsgBoxRecording;

namespace {

// Each test gets its own page, preview manager and explorer over a freshly written folder. The
// base fixture comes up first because ctx comes from it, and the explorer is built last because it
// takes the page, the layout and the preview manager.
class LocalExplorerTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        data = QDir::homePath() + "/halvora/samples/data";
        // Leftovers of a run that stopped early would add rows and upset the checks on positions
        // and counts, so the tree is cleared before it is filled.
        QDir(QDir::homePath() + "/halvora").removeRecursively();
        QDir().mkpath(data);
        // Four lines of four bytes make 16 bytes, with three rows under the header. The tests
        // count on both numbers.
        write("a.csv", "x,y\n1,2\n3,4\n5,6\n");
        write("empty.csv", "");
        write("head.csv", "x,y\n");
        write("upper.CSV", "x\n1\n");
        write("notes.parquet", "PAR1");
        // The length is given, so exactly five bytes are written. 0xFF and 0xFE never occur in
        // UTF-8 text, which makes the second line undecodable as such.
        write("bad.csv", QByteArray("x\n\xff\xfe\n", 5));
        page = std::make_unique<QWidget>();
        layout = new QVBoxLayout(page.get());
        layout->addStretch();
        preview = std::make_unique<PreviewManager>(page.get(), ctx.get(), layout, [] {});
        explorer = std::make_unique<LocalFileExplorer>(page.get(), layout, preview.get(), nullptr, ctx.get(), nullptr);
        explorer->create_widgets_and_event_handlers();
        explorer->display();
    }
    // Taken down in the reverse of the building order: the explorer was given the preview
    // manager's pointer and both were given the page, so neither is left holding a dead one. The
    // base fixture goes last because ctx was handed to them.
    void TearDown() override {
        explorer.reset();
        preview.reset();
        page.reset();
        QDir(QDir::homePath() + "/halvora").removeRecursively();
        FrameTest::TearDown();
    }
    // Opening with WriteOnly truncates a file that is there. The bytes are on disk when this
    // returns, as QFile closes in its destructor. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void write(const QString& name, const QByteArray& bytes) {
        QFile f(data + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The cast is unchecked and relies on the view holding no other kind of model. With no model
    // set it gives null, which is why a test asserts model() before going on.
    HLVDirectoryHierarchyModel* model() const {
        return static_cast<HLVDirectoryHierarchyModel*>(explorer->navigate_tree_view->model());
    }
    // Keys are full native paths. The index is looked up anew on each call, since a plain
    // QModelIndex must not be kept across changes to the model. An unknown name gives an invalid
    // index.
    QModelIndex row(const QString& name) const {
        return model()->find_by_key(QDir::toNativeSeparators(data + "/" + name), Qt::CaseSensitive);
    }
    // Returns -1 when there is no grid, so that case stays distinct from a grid of 0 rows, as
    // head.csv gives.
    int preview_rows() const {
        return preview->widget && preview->widget->grid_model ? preview->widget->grid_model->rowCount() : -1;
    }
    // isHidden reads the label's own state. isVisible would also depend on the page being shown on
    // a screen.
    QString notice() const {
        return preview->notice_label && !preview->notice_label->isHidden() ? preview->notice_label->text() : QStringLiteral("");
    }

    QString data;
    std::unique_ptr<QWidget> page;
    // Owned by page, its parent, and gone with it, hence the plain pointer.
    QVBoxLayout* layout = nullptr;
    std::unique_ptr<PreviewManager> preview;
    std::unique_ptr<LocalFileExplorer> explorer;
};

}  // namespace

TEST_F(LocalExplorerTest, StartUpWalkOpensTheSampleFolderAndSelectsNothing) {
    EXPECT_EQ(explorer->conn_type, HLVConn::LOCAL_FILE);
    EXPECT_EQ(explorer->navigate_tree_view->objectName(), "navigate_tree_view");
    // one section, however often it is built
    explorer->create_widgets_and_event_handlers();
    // SetUp has built the section once already, so a count of 1 shows that the second call added
    // nothing.
    EXPECT_EQ(page->findChildren<CollapsibleBox*>().size(), 1);
    // isVisibleTo asks whether the box would show if the page did, so the page need not be on
    // screen.
    EXPECT_FALSE(explorer->navigate_widget_box->isVisibleTo(page.get()));  // no listing yet

    explorer->display_default_data();
    ASSERT_TRUE(model());
    EXPECT_TRUE(explorer->navigate_widget_box->isVisibleTo(page.get()));
    EXPECT_EQ(model()->columnCount(), 4);
    EXPECT_EQ(model()->headerData(3, Qt::Horizontal).toString(), "Total Rows");
    // Goes from the home folder down to the data folder. The ASSERT stops at the first level that
    // is missing, and the message names it.
    for (const char* folder : {"", "/halvora", "/halvora/samples", "/halvora/samples/data"}) {
        const QModelIndex i = model()->find_by_key(QDir::toNativeSeparators(QDir::homePath() + folder));
        ASSERT_TRUE(i.isValid()) << folder;
        EXPECT_TRUE(explorer->navigate_tree_view->isExpanded(i)) << folder;
    }
    // the data folder's files are listed, sorted by key lower-cased
    const QModelIndex a = row("a.csv");
    ASSERT_TRUE(a.isValid());
    // Lower-cased, the names run a, bad, empty, head, notes, upper, so a.csv comes first.
    EXPECT_EQ(a.row(), 0);
    EXPECT_FALSE(explorer->selected_tree_element);
    EXPECT_FALSE(explorer->navigate_tree_view->currentIndex().isValid());

    // a folder that is listed is not listed again
    explorer->navigate_tree_view->collapse(a.parent());
    explorer->navigate_tree_view->expand(a.parent());
    EXPECT_TRUE(row("a.csv").isValid());
}

TEST_F(LocalExplorerTest, ClicksPreviewByExactSuffix) {
    {
        // The workbook is written before display_default_data, or the listing would not hold it.
        // index=False keeps the pandas index out, leaving columns k and v over two rows. The
        // braces end the Gil object and the dict before the explorer is used.
        Gil gil;
        py::dict scope;
        scope["path"] = (data + "/book.xlsx").toStdString();
        py::exec("import pandas as pd\npd.DataFrame({'k': [1, 2], 'v': ['a', 'b']}).to_excel(path, index=False)\n",
                 scope);
    }
    explorer->display_default_data();
    struct Case {
        const char* name;
        int rows;  // -1: no grid shown
        const char* notice;
    };
    // The order matters, because all cases run on one explorer. upper.CSV follows empty.csv, which
    // leaves a grid of 0 rows behind, so finding no grid afterwards shows that the click cleared
    // it.
    const Case cases[] = {
        {"a.csv", 3, ""},
        {"book.xlsx", 2, ""},  // the first sheet's first rows
        {"head.csv", 0, "'head.csv' holds no rows."},
        {"empty.csv", 0, "'empty.csv' holds no rows."},
        // not previewed (suffixes are exact; not a local preview kind), said so
        {"upper.CSV", -2, "No preview for 'upper.CSV'. Load reads the rows set below."},
        {"notes.parquet", -2, "No preview for 'notes.parquet'. Load reads the rows set below."},
        {"bad.csv", -2, "Could not preview 'bad.csv'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        explorer->_on_tree_view_item_click(row(c.name));
        ASSERT_TRUE(explorer->selected_tree_element);
        EXPECT_TRUE(explorer->selected_tree_element->key.endsWith(c.name));
        // Any negative count takes the branch that expects no grid; the number itself is not
        // compared.
        if (c.rows >= 0) {
            EXPECT_EQ(preview_rows(), c.rows);
        } else {
            // emptied by the click and not filled again
            EXPECT_TRUE(!preview->widget || !preview->widget->grid_model);
        }
        // Only the start is compared, so the bad.csv case can name the fixed part of its message
        // and leave the rest open.
        EXPECT_TRUE(notice().startsWith(QString::fromUtf8(c.notice))) << notice().toStdString();
    }
    // a workbook loads on a double-click, as a csv file does
    int quick_loads = 0;
    // With page as receiver on the same thread, the handler runs inside the emit, so the count can
    // be checked right after the double-click without running an event loop.
    ctx->signals->connect_to_on_quick_load([&] { ++quick_loads; }, page.get());
    explorer->_on_tree_view_item_double_click(row("book.xlsx"));
    EXPECT_EQ(quick_loads, 1);

    // the estimate lands in the Total Rows column
    explorer->_on_tree_view_item_click(row("a.csv"));
    // Column 3 is the one headed "Total Rows". The three lines under the header of a.csv give "3".
    EXPECT_EQ(model()->data(row("a.csv").siblingAtColumn(3)).toString(), "3");

    // A file of headers alone shows its column names above no rows.
    explorer->_on_tree_view_item_click(row("head.csv"));
    ASSERT_TRUE(preview->widget->grid_model);
    ASSERT_EQ(preview->widget->grid_model->columnCount(), 2);
    // One header is read from the grid model and the other through the table view's model, so both
    // the data and what the view is given are checked.
    EXPECT_EQ(preview->widget->grid_model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "x");
    EXPECT_EQ(preview->widget->ui->table_view->model()->headerData(1, Qt::Horizontal).toString(), "y");
    // Goes back to a.csv so that its settings are in force before the next file is clicked.
    explorer->_on_tree_view_item_click(row("a.csv"));

    // The small file's 100 rows never reach a load of the next file: a file
    // without a preview loads every row with the first technique.
    EXPECT_EQ(preview->get_selected_sampling_settings()->sample_size_app, 100);
    explorer->_on_tree_view_item_click(row("notes.parquet"));
    // Fetched again after the click, to read the settings that belong to the new file.
    const SamplingSettingsPtr s = preview->get_selected_sampling_settings();
    EXPECT_EQ(s->sample_size_app, 0);
    EXPECT_EQ(s->sampling_technique, QString("Top"));
}

TEST_F(LocalExplorerTest, PicklesAreNeverPreviewedAndLoadOnlyWhenConfirmed) {
    // This file appears only if the pickle is loaded, so its absence proves that nothing unpickled
    // it.
    const QString marker = QDir::homePath() + "/unpickled";
    {
        Gil gil;
        py::dict scope;
        scope["path"] = (data + "/evil.pickle").toStdString();
        scope["marker"] = marker.toStdString();
        // Pickling calls __reduce__ and stores the call it returns, open(marker, 'w'), with the
        // path already filled in. Writing the pickle does not make that call; loading it would,
        // and would create the marker.
        py::exec("import pickle\n"
                 "class P:\n"
                 "    def __reduce__(self):\n"
                 "        return (open, (marker, 'w'))\n"
                 "open(path, 'wb').write(pickle.dumps(P()))\n",
                 scope);
    }
    explorer->display_default_data();
    int quick_loads = 0;
    ctx->signals->connect_to_on_quick_load([&] { ++quick_loads; }, page.get());
    explorer->_on_tree_view_item_click(row("evil.pickle"));
    EXPECT_TRUE(notice().contains("is a pickle")) << notice().toStdString();
    EXPECT_FALSE(QFile::exists(marker));
    {
        // The recorder stands in for the message box and answers "No". One question is asked and
        // no quick load is announced. The braces end this recorder before the next one starts.
        MsgBoxRecording rec("No");
        explorer->_on_tree_view_item_double_click(row("evil.pickle"));
        ASSERT_EQ(rec.boxes().size(), 1);
        EXPECT_EQ(rec.boxes()[0]["kind"].toString(), "question");
        EXPECT_EQ(quick_loads, 0);
    }
    {
        MsgBoxRecording rec("Yes");
        explorer->_on_tree_view_item_double_click(row("evil.pickle"));
        EXPECT_EQ(quick_loads, 1);
        explorer->_on_tree_view_item_double_click(row("a.csv"));  // no question for a csv
        // Still one box after two double-clicks, the one for the pickle, while both files were
        // announced for loading.
        EXPECT_EQ(rec.boxes().size(), 1);
        EXPECT_EQ(quick_loads, 2);
    }
    // A double-click on this kind of file announces no load, so the count stays at 2.
    explorer->_on_tree_view_item_double_click(row("notes.parquet"));
    EXPECT_EQ(quick_loads, 2);
    // Checked last so that it covers the confirmed double-click too: the load has been announced,
    // yet the explorer itself has not unpickled the file.
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(LocalExplorerTest, NewFolderGoodExistingAndHostileNames) {
    explorer->display_default_data();
    // The parent index of any listed file is the data folder, and clicking it makes it the place
    // where new folders go.
    explorer->_on_tree_view_item_click(row("a.csv").parent());  // the data folder
    ASSERT_TRUE(explorer->selected_tree_element && explorer->selected_tree_element->is_folder);
    DialogScript script;
    MsgBoxRecording rec;
    script.answer("fresh");
    script.answer("fresh");
    script.answer("../outside");
    script.answer("a/b");
    // Each call takes the next answer. The first "fresh" is created; the second one and the two
    // names with a slash are refused with one box each, which makes three boxes.
    for (int i = 0; i < 4; ++i) explorer->on_new_folder();
    EXPECT_TRUE(QFileInfo(data + "/fresh").isDir());
    EXPECT_FALSE(QFileInfo::exists(data + "/../outside"));
    // Looks for "a", not "a/b", so that a folder made halfway would be noticed as well.
    EXPECT_FALSE(QFileInfo::exists(data + "/a"));
    ASSERT_EQ(rec.boxes().size(), 3);
    EXPECT_TRUE(rec.boxes()[0]["msg"].toString().contains("exists already"));
    // the folder was listed again and shows the new one
    EXPECT_TRUE(row("fresh").isValid());

    // nothing selected: the top of the tree is no folder to create in
    explorer->selected_tree_element = nullptr;
    script.answer("New_Folder");
    explorer->on_new_folder();
    ASSERT_EQ(rec.boxes().size(), 4);
    EXPECT_EQ(rec.boxes()[3]["msg"].toString(), "Please select the folder to create the new folder in.");
    // With no parent folder, a relative name would land in the working directory, so that is where
    // the test looks.
    EXPECT_FALSE(QFileInfo::exists(QDir::currentPath() + "/New_Folder"));
}

// A level is listed by name and kind alone, as QDir lists it (hidden files,
// links as what they lead to; no pipes, no dangling links); a row's size and
// time are read from the disk when it is first shown.
TEST_F(LocalExplorerTest, ListingGivesKindsFirstAndSizesWhenShown) {
    QDir(data).mkdir("sub");
    write(".hidden", "abc");
    // QFile::link takes the target first and the link's own name second. The links lead to a
    // folder, to a file and to nothing.
    ASSERT_TRUE(QFile::link(data + "/sub", data + "/to_sub"));
    ASSERT_TRUE(QFile::link(data + "/a.csv", data + "/to_a"));
    ASSERT_TRUE(QFile::link(data + "/nowhere", data + "/gone"));
    ASSERT_EQ(mkfifo(QFile::encodeName(data + "/pipe").constData(), 0600), 0);

    QVector<ObjectStorageMetaPtr> level = LocalFileMetaTree().get_tree(data);
    // A slash is added to folders on both sides, so the comparison covers the kind of each entry
    // as well as its name. QDir leaves out pipes and dangling links unless QDir::System is asked
    // for.
    QStringList listed, expected;
    for (const auto& m : level) listed << m->name + (m->is_folder ? "/" : "");
    for (const QFileInfo& fi : QDir(data).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
        expected << fi.fileName() + (fi.isDir() ? "/" : "");
    listed.sort();
    expected.sort();
    EXPECT_EQ(listed, expected);
    // Names are also checked one by one, because two lists that lacked the same entry would still
    // be equal.
    EXPECT_TRUE(listed.contains("to_sub/") && listed.contains("to_a") && listed.contains(".hidden"));
    EXPECT_FALSE(listed.contains("pipe") || listed.contains("gone"));

    const auto elements = CloudNodeExplorer::_convert_to_tree_element_list(level);
    HLVDirectoryHierarchyModel m(elements);
    struct Case {
        const char* name;
        const char* size;
    };
    // to_a reports the 16 bytes of a.csv, not the length of the link itself. A folder shows no
    // size.
    for (const Case& c : {Case{"a.csv", "16 bytes"}, Case{"to_a", "16 bytes"}, Case{"sub", ""}, Case{".hidden", "3 bytes"}}) {
        SCOPED_TRACE(c.name);
        const QModelIndex i = m.find_by_key(QDir::toNativeSeparators(data + "/" + c.name));
        ASSERT_TRUE(i.isValid());
        auto e = static_cast<HLVDirectoryTreeNode*>(m.get_node(i))->ref;
        // Has to come before the data() calls below, because asking for the size column is what
        // fills the value in.
        EXPECT_FALSE(e->size.has_value());  // nothing read while listing
        // The index is made without a parent, which fits because the listed level is the top level
        // of this model.
        EXPECT_EQ(m.data(m.index(i.row(), HLVDirectoryHierarchyModel::COLUMN_INDEX_SIZE)).toString(), c.size);
        EXPECT_FALSE(m.data(m.index(i.row(), HLVDirectoryHierarchyModel::COLUMN_INDEX_LAST_MODIFIED)).toString().isEmpty());
        // QFileInfo follows links, so for to_a both sides give the time of a.csv.
        EXPECT_EQ(e->last_modified, QFileInfo(data + "/" + c.name).lastModified());
        EXPECT_EQ(e->size.has_value(), !e->is_folder);
    }
}
