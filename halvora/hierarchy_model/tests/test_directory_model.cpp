/*
 * Checks the directory tree model from the outside: elements are built by small helpers, handed to
 * a model, and then read back through indexes, lookups and signals. Several tests attach
 * ModelCheck before they change rows, so that each insertion and removal is checked as it happens,
 * and require an empty complaint list at the end. Rows change through refresh_children, add_child,
 * insert_sorted and remove_children_if. Elements are shared pointers, so a test can hold one and
 * compare it by identity with what a row shows. Large levels show one batch first, which is why
 * some tests drain fetchMore before they count.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QTreeView>
#include <time.h>

#include "glyph_store/glyph_store.h"
#include "halvoracore/base/err.h"
#include "hierarchy_model/hlv_cloud_node_hierarchy_model.h"
#include "hierarchy_model/hlv_directory_hierarchy_model.h"
#include "model_check.h"

using El = HLVDirectoryTreeElement;
using ElPtr = HLVDirectoryTreeElementPtr;

namespace {

// A leaf with no date, no sub elements and a size of 10 bytes unless told otherwise.
ElPtr file(const QString& name, const QString& key, std::optional<qint64> size = 10) {
    return std::make_shared<El>(name, key, QString("p/"), size, false, std::nullopt, QList<TreeElementPtr>(), false);
}

// The default argument is evaluated at each call, so every folder made this way gets a placeholder
// of its own. With loaded left false the folder still asks for its listing.
ElPtr folder(const QString& name, const QString& key, QList<TreeElementPtr> subs = {El::dummy_element()},
             bool loaded = false) {
    return std::make_shared<El>(name, key, QString("p/"), 4096, true, std::nullopt, subs, loaded);
}

// One level of a real folder, as an explorer lists it: folders first, each
// with the placeholder until it is opened.
QList<TreeElementPtr> list_level(const QString& path) {
    QList<TreeElementPtr> out;
    // DirsFirst and the name order fix the row numbers the tests rely on; without NoDotAndDotDot
    // the entries "." and ".." would become rows.
    const auto entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot,
                                                  QDir::DirsFirst | QDir::Name | QDir::IgnoreCase);
    for (const QFileInfo& fi : entries) {
        QList<TreeElementPtr> subs;
        // A file gets no sub element, so its row has nothing to open.
        if (fi.isDir()) subs << El::dummy_element();
        out << std::make_shared<El>(fi.fileName(), fi.absoluteFilePath(), path, fi.size(), fi.isDir(),
                                    fi.lastModified(), subs, false);
    }
    return out;
}

// The model's constructor takes typed pointers while listings hold base pointers. The cast is
// unchecked, so the list may hold directory elements only.
QList<ElPtr> typed(const QList<TreeElementPtr>& list) {
    QList<ElPtr> out;
    for (const auto& e : list) out << std::static_pointer_cast<El>(e);
    return out;
}

// The index must be valid: get_node gives null for an invalid one and the result is dereferenced
// here.
ElPtr element_at(HLVDirectoryHierarchyModel& m, const QModelIndex& index) {
    return static_cast<HLVDirectoryTreeNode*>(m.get_node(index))->ref;
}

// Reads the model's own element list rather than its rows, so a test can see that the two agree.
QStringList keys_of_roots(const HLVDirectoryHierarchyModel& m) {
    QStringList out;
    for (const auto& e : m.root_elements) out << e->key;
    return out;
}

// A fatal gtest assertion needs a function returning void and leaves only this helper, not the
// test that called it.
void touch(const QString& path, int bytes = 0) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
}

}  // namespace

// The explorers' life of a tree over a real folder: root listing, a folder
// opened by replacing its placeholder, a new folder appended, a folder whose
// listing came back empty, all under Qt's model checker and a tree view.
TEST(DirectoryModel, RealFolderTreeOpensLevelByLevel) {
    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("data/deep"));
    ASSERT_TRUE(QDir(dir.path()).mkpath("empty"));
    touch(dir.filePath("data/sales.csv"), 2048);
    touch(dir.filePath("data/deep/run.sh"));
    touch(dir.filePath("notes.ipynb"), 10);

    HLVDirectoryHierarchyModel model(typed(list_level(dir.path())));
    // Declared after the model, so it is destroyed first and the tester never outlives what it
    // watches.
    ModelCheck check(&model);
    QTreeView view;
    view.setModel(&model);
    view.show();

    // The rows are data, empty and notes.ipynb; the nested files are not listed until their folder
    // is opened.
    ASSERT_EQ(model.rowCount(), 3);
    const QModelIndex data = model.find_by_key(dir.filePath("data"));
    ASSERT_TRUE(data.isValid());
    // The shared pointer outlives row changes, so it can be asked about its state after the
    // refresh.
    auto data_el = element_at(model, data);
    EXPECT_TRUE(data_el->needs_load());
    ASSERT_EQ(model.rowCount(data), 1);
    EXPECT_EQ(model.data(model.index(0, 0, data)).toString(), "Loading...");
    // The placeholder is no folder to open, so it must not ask for a listing itself.
    EXPECT_FALSE(element_at(model, model.index(0, 0, data))->needs_load());

    // The listing arrives for the folder's uuid.
    const QList<TreeElementPtr> listing = list_level(dir.filePath("data"));
    // The uuid names this very element, where a key could also match a later element for the same
    // path.
    const QModelIndex again = model.find_by_uuid(data_el->uuid);
    ASSERT_EQ(again, data);
    // The test marks the folder as loaded itself, before the rows go in; needs_load is checked
    // against this flag below.
    data_el->children_loaded = true;
    // The placeholder row gives way to the two listed rows, deep before sales.csv because folders
    // come first.
    model.refresh_children(again, listing);
    view.expand(data);
    EXPECT_FALSE(data_el->needs_load());
    ASSERT_EQ(model.rowCount(data), 2);
    EXPECT_EQ(model.data(model.index(0, 0, data)).toString(), "deep");
    EXPECT_EQ(model.data(model.index(1, 0, data)).toString(), "sales.csv");
    EXPECT_EQ(model.data(model.index(1, 2, data)).toString(), "2 KB");
    // A parent index is in column 0 whichever column the child is in, as Qt's tree views expect.
    EXPECT_EQ(model.parent(model.index(1, 3, data)), data.sibling(data.row(), 0));
    // The element keeps its placeholder: a new model shows it again.
    EXPECT_EQ(data_el->sub_elements.size(), 1);

    // This key can be found only because the listing above put its row into the tree.
    const QModelIndex deep = model.find_by_key(dir.filePath("data/deep"));
    ASSERT_TRUE(deep.isValid());
    model.refresh_children(deep, list_level(dir.filePath("data/deep")));
    EXPECT_TRUE(model.find_by_key(dir.filePath("data/deep/run.sh")).isValid());

    const QModelIndex empty = model.find_by_key(dir.filePath("empty"));
    // An empty listing still removes the placeholder, so the folder ends with no rows instead of
    // loading forever.
    model.refresh_children(empty, {});
    EXPECT_EQ(model.rowCount(empty), 0);
    EXPECT_FALSE(model.hasChildren(empty));

    model.add_child(data, folder("new", dir.filePath("data/new")));
    ASSERT_EQ(model.rowCount(data), 3);
    // Two rows were listed, so the appended one takes row 2, and its node must carry the same
    // number.
    const QModelIndex added = model.index(2, 0, data);
    EXPECT_EQ(model.get_node(added)->row, 2);
    EXPECT_EQ(model.rowCount(added), 1);  // its own placeholder

    EXPECT_TRUE(check.complaints().isEmpty()) << check.complaints().join("\n").toStdString();
}

TEST(DirectoryModel, BaseNavigation) {
    // With no elements every lookup has to give the invalid index, while the columns are still
    // there.
    HLVDirectoryHierarchyModel empty({});
    EXPECT_EQ(empty.rowCount(), 0);
    EXPECT_EQ(empty.columnCount(), 4);
    EXPECT_FALSE(empty.find_by_uuid("x").isValid());
    EXPECT_FALSE(empty.find_by_key("").isValid());
    EXPECT_EQ(empty.get_node(QModelIndex()), nullptr);

    // Marked as loaded and given real files, so its rows are there without a refresh.
    auto a = folder("a", "a/", {file("1", "a/1"), file("2", "a/2"), file("3", "a/3")}, true);
    HLVDirectoryHierarchyModel model({a, file("b", "b")});
    const QModelIndex ai = model.index(0, 0);
    // All cells of a row share one node; the column plays no part in finding it.
    EXPECT_EQ(model.get_node(model.index(2, 0, ai)), model.get_node(model.index(2, 3, ai)));
    EXPECT_FALSE(model.parent(ai).isValid());
    EXPECT_EQ(model.rowCount(model.index(1, 0)), 0);
    // Two roots make 1 the last valid row, so 2 and -1 are just outside on either side.
    EXPECT_FALSE(model.index(2, 0).isValid());
    EXPECT_FALSE(model.index(-1, 0).isValid());
    EXPECT_EQ(model.columnCount(ai), 4);

    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.add_child(ai, folder("sub", "a/sub", {file("x", "a/sub/x")}, true));
    ASSERT_EQ(inserted.count(), 1);
    // Argument 1 of rowsInserted is the first new row: after rows 0 to 2 it is 3.
    EXPECT_EQ(inserted[0][1].toInt(), 3);
    // Sub elements the added folder already carries become rows at once.
    EXPECT_EQ(model.rowCount(model.index(3, 0, ai)), 1);
    EXPECT_EQ(a->sub_elements.size(), 3);  // the element's list stays as it was
}

// A lookup compares whole texts, letter case included, and never lets the
// empty text or a prefix stand for a row.
TEST(DirectoryModel, LookupsMatchExactly) {
    // The two keys differ only in one letter's case, and nested repeats a name under another key,
    // so a loose comparison would pick a wrong row.
    auto upper = file("Data.csv", "s3/Data.csv");
    auto lower = file("data.csv", "s3/data.csv");
    auto nested = file("data.csv", "old/data.csv");
    // The WhatsThis text joins uuid and key with "##"; a key holding that mark must still be
    // matched whole.
    auto hashes = file("a##b", "k##x##");
    auto placeholder = El::dummy_element();
    auto dir = folder("old", "old/", {nested}, true);
    auto pending = folder("p", "p/", {placeholder});
    HLVDirectoryHierarchyModel model({upper, lower, dir, hashes, pending});

    EXPECT_EQ(element_at(model, model.find_by_key("s3/data.csv")), lower);
    EXPECT_EQ(element_at(model, model.find_by_key("s3/Data.csv")), upper);
    EXPECT_FALSE(model.find_by_key("S3/DATA.CSV").isValid());
    // The local disk's walk compares letter case aside.
    EXPECT_EQ(element_at(model, model.find_by_key("S3/DATA.CSV", Qt::CaseInsensitive)), upper);
    // This is a name and the tail of two keys, but no element's whole key.
    EXPECT_FALSE(model.find_by_key("data.csv").isValid());
    EXPECT_EQ(element_at(model, model.find_by_key("old/data.csv")), nested);
    EXPECT_EQ(element_at(model, model.find_by_key("k##x##")), hashes);
    // A piece of "k##x##" between the marks must not count as that key.
    EXPECT_FALSE(model.find_by_key("x").isValid());
    EXPECT_EQ(element_at(model, model.find_by_key("")), placeholder);

    EXPECT_EQ(element_at(model, model.find_by_uuid(nested->uuid)), nested);
    EXPECT_FALSE(model.find_by_uuid(nested->uuid.toUpper()).isValid());
    EXPECT_FALSE(model.find_by_uuid("").isValid());
    EXPECT_FALSE(model.find_by_uuid(nested->uuid.left(8)).isValid());
    // Well formed, yet it belongs to no element here.
    EXPECT_FALSE(model.find_by_uuid("00000000-0000-4000-8000-000000000000").isValid());
}

// A listing that comes back for a folder whose row was replaced meanwhile
// finds no row and is dropped, whatever it carries.
TEST(DirectoryModel, LateListingForReplacedRowIsDropped) {
    auto inner = folder("inner", "top/inner/");
    auto top = folder("top", "top/", {inner}, true);
    auto other = folder("other", "other/");
    HLVDirectoryHierarchyModel model({top, other});
    // Kept from the element about to be replaced. The new folder has the same key but a uuid of
    // its own, so only the uuid tells the late listing from a current one.
    const QString stale = inner->uuid;
    model.refresh_children(model.index(0, 0), {folder("inner", "top/inner/")});

    // Attached after the replacement, so its count covers only the late calls.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    const QModelIndex found = model.find_by_uuid(stale);
    EXPECT_FALSE(found.isValid());
    // For refresh_children and add_child an invalid index means no row at all; insert_sorted, by
    // contrast, takes it as the top level.
    model.refresh_children(found, {file("late", "top/inner/late")});
    model.add_child(found, file("late", "top/inner/late"));
    HLVDirectoryHierarchyModel elsewhere({folder("x", "x/")});
    // Row 0 exists in both models, so the position alone would fit; the index must be refused
    // because it belongs to another model.
    model.refresh_children(elsewhere.index(0, 0), {file("late", "x/late")});
    EXPECT_EQ(inserted.count(), 0);
    // The one row is still the placeholder of "other".
    EXPECT_EQ(model.rowCount(model.index(1, 0)), 1);
    EXPECT_FALSE(model.find_by_key("top/inner/late").isValid());
}

TEST(DirectoryModel, ElementOfAnotherKindIsRefusedBeforeAnyChange) {
    HLVDirectoryHierarchyModel model({folder("a", "a/")});
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    auto node = std::make_shared<HLVCloudNodeTreeElement>(halvoracore::NodeState::RUNNING, true, "n", "i", "t", 1,
                                                          0, 1.0, std::nullopt, 0);
    // The wrong element stands second on purpose: the whole list has to be checked before the
    // first row is removed, or the folder would be left half changed.
    EXPECT_THROW(model.refresh_children(model.index(0, 0), {file("f", "a/f"), node}), halvoracore::TypeError);
    EXPECT_THROW(model.add_child(model.index(0, 0), node), halvoracore::TypeError);
    EXPECT_EQ(removed.count(), 0);
    // Still the placeholder, so both refused calls left the level as it was.
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 1);
}

// A folder of many entries shows its first batch at once; views fetch the
// rest, and a lookup fetches as far as the row it finds.
TEST(DirectoryModel, BigListingArrivesInBatches) {
    // Two full batches and a part of a third, so that fetching has to go on past the second.
    const int n = 2 * TreeNode::FETCH_BATCH + 500;
    QList<TreeElementPtr> entries;
    for (int i = 0; i < n; ++i) entries << file(QString("f%1.csv").arg(i), QString("big/f%1.csv").arg(i));
    auto big = folder("big", "big/");
    HLVDirectoryHierarchyModel model({big});
    ModelCheck check(&model);
    const QModelIndex bi = model.index(0, 0);
    model.refresh_children(bi, entries);
    EXPECT_EQ(model.rowCount(bi), TreeNode::FETCH_BATCH);
    EXPECT_TRUE(model.canFetchMore(bi));

    // The wanted row lies in the last batch, so the lookup has to fetch everything before it to
    // give a valid row number.
    const QModelIndex last = model.find_by_key(QString("big/f%1.csv").arg(n - 1));
    ASSERT_TRUE(last.isValid());
    EXPECT_EQ(last.row(), n - 1);
    EXPECT_EQ(model.rowCount(bi), n);
    EXPECT_FALSE(model.canFetchMore(bi));
    // A key that is nowhere has to end the search with the invalid index, not with the last row.
    EXPECT_FALSE(model.find_by_key("big/none").isValid());

    // A second listing starts over with one batch; add_child waits behind it.
    model.refresh_children(bi, entries);
    EXPECT_EQ(model.rowCount(bi), TreeNode::FETCH_BATCH);
    // Appending it to the shown rows would put it ahead of entries still waiting; the checks below
    // find it at row n, after all of them.
    model.add_child(bi, file("tail", "big/tail"));
    QTreeView view;
    view.setModel(&model);
    view.expand(bi);
    while (model.canFetchMore(bi)) model.fetchMore(bi);
    EXPECT_EQ(model.rowCount(bi), n + 1);
    EXPECT_EQ(model.data(model.index(n, 0, bi)).toString(), "tail");
    // The first row, the first row beyond the opening batch and the last one, where numbering
    // across batches could slip.
    for (int r : {0, TreeNode::FETCH_BATCH, n})
        EXPECT_EQ(model.get_node(model.index(r, 0, bi))->row, r);

    // Top-level rows come in batches too.
    QList<ElPtr> roots;
    for (int i = 0; i < n; ++i) roots << file(QString("r%1").arg(i), QString("r%1").arg(i));
    HLVDirectoryHierarchyModel flat(roots);
    EXPECT_EQ(flat.rowCount(), TreeNode::FETCH_BATCH);
    // The top level fetches for a lookup in the same way as a folder does.
    EXPECT_EQ(flat.find_by_uuid(roots[n - 1]->uuid).row(), n - 1);
    EXPECT_TRUE(check.complaints().isEmpty()) << check.complaints().join("\n").toStdString();
}

// Rows put into a level at their places, among shown and waiting rows: the
// rows there keep their nodes (an open folder stays open with its rows), each
// row's number follows its place, and the top level's element list follows.
TEST(DirectoryModel, SortedRowsGoInAtTheirPlacesAndRowsThereStay) {
    // Compares keys by character code, the same order the levels below are built in; insert_sorted
    // needs the level sorted by the comparison it is given.
    const auto by_key = [](const TreeElement& a, const TreeElement& b) {
        return static_cast<const El&>(a).key < static_cast<const El&>(b).key;
    };
    // Fetches all waiting rows first, then checks each row's number and parent while it collects
    // the keys.
    const auto keys_under = [](HLVDirectoryHierarchyModel& m, const QModelIndex& parent) {
        while (m.canFetchMore(parent)) m.fetchMore(parent);
        QStringList out;
        for (int r = 0; r < m.rowCount(parent); ++r) {
            const QModelIndex i = m.index(r, 0, parent);
            EXPECT_EQ(m.get_node(i)->row, r);
            EXPECT_EQ(m.parent(i), parent);
            out << element_at(m, i)->key;
        }
        return out;
    };
    // "d/" sorts right after "d", its prefix, and before "f". In the first case the level starts
    // as b, d, d/, f and the four new keys land at rows 0, 2, 3 and 7.
    const struct {
        const char* name;
        QStringList there;
        QStringList added;
        QStringList level;
    } cases[] = {
        {"before, between and after", {"b", "d", "f"}, {"a", "c", "c2", "g"}, {"a", "b", "c", "c2", "d", "d/", "f", "g"}},
        {"all before", {"m", "n"}, {"a", "b"}, {"a", "b", "d/", "m", "n"}},
        {"all after", {"a"}, {"x", "y"}, {"a", "d/", "x", "y"}},
        {"into a level of one folder", {}, {"a0", "b"}, {"a0", "b", "d/"}},
    };
    for (const auto& c : cases) {
        // Each case runs on both kinds of level, since the top level has an element list to keep
        // in step and a folder's level does not.
        for (const bool top : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (top ? " (top level)" : " (in a folder)"));
            // The level holds the open folder "d/" with one listed row.
            auto open = folder("d", "d/");
            QList<TreeElementPtr> level;
            for (const QString& k : c.there) level << file(k, k);
            level << open;
            // The open folder was appended last, so the level is sorted here to meet what
            // insert_sorted expects.
            std::stable_sort(level.begin(), level.end(), [&](const TreeElementPtr& a, const TreeElementPtr& b) {
                return by_key(*a, *b);
            });
            auto outer = folder("outer", "outer/", level, true);
            HLVDirectoryHierarchyModel model(top ? typed(level) : QList<ElPtr>{outer});
            ModelCheck check(&model);
            QTreeView view;
            view.setModel(&model);
            const QModelIndex parent = top ? QModelIndex() : model.index(0, 0);
            if (!top) view.expand(parent);
            QModelIndex d = model.find_by_key("d/");
            // Replaces the placeholder with one real row, so the folder has something to keep when
            // rows go in around it.
            model.refresh_children(d, {file("inner", "d/inner")});
            view.expand(d);

            QList<TreeElementPtr> added;
            for (const QString& k : c.added) added << file(k, k);
            model.insert_sorted(parent, added, by_key);
            EXPECT_EQ(keys_under(model, parent), c.level);
            // Looked up again, because a plain QModelIndex is not valid across row changes.
            d = model.find_by_key("d/");
            // Pointer equality shows that the row still holds the same element, not an equal copy.
            EXPECT_EQ(element_at(model, d), open);
            // The view would forget the expansion if the row were removed and put back.
            EXPECT_TRUE(view.isExpanded(d));
            ASSERT_EQ(model.rowCount(d), 1);
            EXPECT_EQ(model.parent(model.index(0, 0, d)), d);
            // Only the top level's list follows the rows; for a folder the element's own list is
            // left alone.
            if (top) EXPECT_EQ(keys_of_roots(model), c.level);
            EXPECT_TRUE(check.complaints().isEmpty()) << check.complaints().join("\n").toStdString();
        }
    }
}

TEST(DirectoryModel, RowsBehindTheShownBatchWaitWhenTheyGoIn) {
    const auto by_key = [](const TreeElement& a, const TreeElement& b) {
        return static_cast<const El&>(a).key < static_cast<const El&>(b).key;
    };
    // Two rows more than a batch, so exactly two wait after the refresh.
    const int n = TreeNode::FETCH_BATCH + 2;
    QList<TreeElementPtr> level;
    // Even numbers padded to five digits, k00000, k00002 and so on: text order equals number
    // order, and odd keys fit between neighbours.
    for (int i = 0; i < n; ++i) level << file("", QString("k%1").arg(2 * i, 5, 10, QLatin1Char('0')));
    auto big = folder("big", "big/");
    HLVDirectoryHierarchyModel model({big});
    ModelCheck check(&model);
    const QModelIndex bi = model.index(0, 0);
    model.refresh_children(bi, level);
    ASSERT_EQ(model.rowCount(bi), TreeNode::FETCH_BATCH);
    // One among the shown rows, one among the waiting, one after them all.
    model.insert_sorted(bi, {file("", "k00001"), file("", "k02001"), file("", "k99999")}, by_key);
    // Only k00001 falls among the shown rows, so the shown count grows by one and nothing waiting
    // is pulled forward.
    EXPECT_EQ(model.rowCount(bi), TreeNode::FETCH_BATCH + 1);
    EXPECT_EQ(element_at(model, model.index(1, 0, bi))->key, "k00001");
    // The two that were waiting plus k02001 and k99999 make four.
    EXPECT_EQ(model.get_node(bi)->pending_children.size(), 4u);
    // Has to reach shown and waiting rows alike; a waiting one left behind would turn up in the
    // fetch below and spoil the count.
    model.remove_children_if(bi, [](const TreeElement& e) { return static_cast<const El&>(e).key.endsWith('2'); });
    while (model.canFetchMore(bi)) model.fetchMore(bi);
    QStringList keys;
    for (int r = 0; r < model.rowCount(bi); ++r) {
        EXPECT_EQ(model.get_node(model.index(r, 0, bi))->row, r);
        keys << element_at(model, model.index(r, 0, bi))->key;
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    int ending_in_2 = 0;
    // An even number 2 * i ends in 2 when i is 1, 6, 11 and so on, so this counts the original
    // keys that were removed.
    for (int i = 0; i < n; ++i) ending_in_2 += (2 * i) % 10 == 2;
    // The three added keys end in 1, 1 and 9, so none of them was removed.
    EXPECT_EQ(keys.size(), n + 3 - ending_in_2);
    EXPECT_TRUE(keys.contains("k02001"));
    EXPECT_EQ(keys.last(), "k99999");

    // A row of another model, or one that left this one, gets nothing.
    HLVDirectoryHierarchyModel other({folder("x", "x/")});
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // An index from another model changes neither model: no insertion here, and the other folder
    // keeps its placeholder.
    model.insert_sorted(other.index(0, 0), {file("", "x/late")}, by_key);
    model.remove_children_if(other.index(0, 0), [](const TreeElement&) { return true; });
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(other.rowCount(other.index(0, 0)), 1);
    EXPECT_TRUE(check.complaints().isEmpty()) << check.complaints().join("\n").toStdString();
}

// A local file's time and a node's UTC time both show in the machine's own
// zone, by its name, winter and summer.
TEST(DirectoryModel, ListedTimesShowInTheLocalZoneByName) {
    // The zone is a setting of the whole process, so it is kept here and put back at the end.
    const QByteArray old_tz = qgetenv("TZ");
    qputenv("TZ", "Europe/Paris");
    // Makes the C library read TZ again; setting the variable alone may leave the old zone in use.
    tzset();
    // Built after the switch, because the LocalTime entry takes its meaning from the zone in
    // force. Paris is one hour ahead of UTC in March and two in July, so 17:00 UTC shows as 18:00
    // and 19:00.
    struct Row {
        QDateTime t;
        const char* text;
    } rows[] = {
        {QDateTime(QDate(2024, 3, 5), QTime(9, 0, 0), Qt::LocalTime), "2024-03-05  09:00:00 (CET)"},
        {QDateTime(QDate(2024, 3, 5), QTime(17, 0, 0), Qt::UTC), "2024-03-05  18:00:00 (CET)"},
        {QDateTime(QDate(2024, 7, 5), QTime(17, 0, 0), Qt::UTC), "2024-07-05  19:00:00 (CEST)"},
    };
    for (const Row& r : rows) {
        HLVDirectoryTreeElement e("f.csv", "f.csv", "", 1, false, r.t, QList<TreeElementPtr>(), false);
        // EXPECT rather than ASSERT lets the test go on after a mismatch and reach the lines that
        // restore the zone.
        EXPECT_EQ(e.last_modified_text(), r.text) << r.t.toString(Qt::ISODate).toStdString();
    }
    qputenv("TZ", old_tz);
    tzset();
}

TEST(DirectoryModel, CellsIconsAndHeaders) {
    // Paris is one hour ahead of UTC on this date, so 07:08:09 is expected as 06:08:09 in the
    // cell.
    const QDateTime morning(QDate(2024, 3, 5), QTime(7, 8, 9), QTimeZone("Europe/Paris"));
    const QDateTime utc(QDate(2024, 3, 5), QTime(17, 0, 0), Qt::UTC);
    const QDateTime local(QDate(2024, 3, 5), QTime(9, 0, 0), Qt::LocalTime);
    struct Row {
        ElPtr el;
        const char* name;
        const char* modified;
        const char* size;
        QIcon icon;
    };
    // A folder named like a table file: being a folder decides the icon, and its 4096 bytes are
    // not shown.
    auto folder_csv = folder("x.csv", "x.csv/");
    auto timed = std::make_shared<El>("t.parquet", "t", "", 5 * 1024 * 1024, false, morning, QList<TreeElementPtr>(),
                                      false, 999);
    // 999 rows show as they are, while 123456 is shortened to "~123K".
    auto counted = std::make_shared<El>("u.py", "u", "", 1, false, utc, QList<TreeElementPtr>(), false, 123456);
    // A size of 0 and a row count of 0 both show as empty text.
    auto zero = std::make_shared<El>("z.sh", "z", "", 0, false, local, QList<TreeElementPtr>(), false, 0);
    // A null name gives an invalid value, not an empty text, which is why its expected name is a
    // null pointer.
    auto nameless = std::make_shared<El>(QString(), "n", "", std::nullopt, false, std::nullopt,
                                         QList<TreeElementPtr>(), false);
    // Row numbers matter from here on, as the checks after the loop name rows 1 to 4. "B.CSV"
    // expects the icon for other files, so an upper-case ending is not recognised.
    const std::vector<Row> rows = {
        {folder_csv, "x.csv", "", "", icons_glbl.folder_mini_icon()},
        // every time in this machine's zone (pinned to UTC here), named
        {timed, "t.parquet", "2024-03-05  06:08:09 (UTC)", "5 MB", icons_glbl.table_mini_icon()},
        {counted, "u.py", "2024-03-05  17:00:00 (UTC)", "1 bytes", icons_glbl.python_mini_icon()},
        {zero, "z.sh", "2024-03-05  09:00:00 (UTC)", "", icons_glbl.script_mini_icon()},
        {file("B.CSV", "b"), "B.CSV", "", "10 bytes", icons_glbl.other_mini_icon()},
        {file("n.ipynb", "nb"), "n.ipynb", "", "10 bytes", icons_glbl.notebook_mini_icon()},
        {nameless, nullptr, "", "", icons_glbl.other_mini_icon()},
        {El::error_element("Could not list folder: denied"), "Could not list folder: denied", "", "",
         icons_glbl.err_icon()},
        {El::more_entries_element("1000 of 5000 entries shown"), "1000 of 5000 entries shown", "", "",
         icons_glbl.other_mini_icon()},
    };
    QList<ElPtr> list;
    for (const auto& r : rows) list << r.el;
    HLVDirectoryHierarchyModel model(list);
    for (int i = 0; i < int(rows.size()); ++i) {
        SCOPED_TRACE(i);
        const QVariant name = model.data(model.index(i, 0));
        if (rows[i].name)
            EXPECT_EQ(name.toString(), rows[i].name);
        else
            EXPECT_FALSE(name.isValid());
        EXPECT_EQ(model.data(model.index(i, 1)).toString(), rows[i].modified);
        EXPECT_EQ(model.data(model.index(i, 2)).toString(), rows[i].size);
        // QIcon has no equality operator; equal cache keys show that both are the same icon.
        EXPECT_EQ(model.data(model.index(i, 0), Qt::DecorationRole).value<QIcon>().cacheKey(),
                  rows[i].icon.cacheKey());
        // Only the name column carries an icon.
        for (int c = 1; c < 4; ++c) EXPECT_FALSE(model.data(model.index(i, c), Qt::DecorationRole).isValid());
        // The search text is uuid, "##", key, "##", with "None" written for a null key.
        const QString search = rows[i].el->uuid + "##" + (rows[i].el->key.isNull() ? "None" : rows[i].el->key) + "##";
        EXPECT_EQ(model.data(model.index(i, 3), Qt::WhatsThisRole).toString(), search);
        // Columns run from 0 to 3, so column 4 must give nothing.
        EXPECT_FALSE(model.data(model.index(i, 4)).isValid());
        EXPECT_FALSE(model.data(model.index(i, 0), Qt::ToolTipRole).isValid());
        // None of these elements is marked as loaded, so asking for a listing comes down to being
        // a folder.
        EXPECT_EQ(rows[i].el->needs_load(), rows[i].el->is_folder);
    }
    EXPECT_EQ(model.data(model.index(1, 3)).toString(), "999");
    EXPECT_EQ(model.data(model.index(2, 3)).toString(), "~123K");
    EXPECT_EQ(model.data(model.index(3, 3)).toString(), "");
    // A count written later shows after a repaint request, expansion kept.
    QTreeView view;
    view.setModel(&model);
    view.expand(model.index(0, 0));
    view.setCurrentIndex(model.index(4, 0));
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The element is shared with the model, so the write is there at once, but views learn of it
    // only through reset_data.
    list[4]->total_rows = 2500000;
    model.reset_data();
    // One dataChanged signal serves the whole repaint; a model reset would have lost the expansion
    // and the current row checked below.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model.data(model.index(4, 3)).toString(), "~2.5M");
    EXPECT_TRUE(view.isExpanded(model.index(0, 0)));
    EXPECT_EQ(view.currentIndex(), model.index(4, 0));

    const QStringList headers = {"Name", "Last Modified", "Size", "Total Rows"};
    for (int s = 0; s < 4; ++s) EXPECT_EQ(model.headerData(s, Qt::Horizontal).toString(), headers[s]);
    EXPECT_FALSE(model.headerData(4, Qt::Horizontal).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    auto placeholder = El::dummy_element();
    EXPECT_NE(placeholder->uuid, El::dummy_element()->uuid);
    // random version 4 UUIDs in lower-case text, every one new
    const QRegularExpression v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString u = El::dummy_element()->uuid;
        ASSERT_TRUE(v4.match(u).hasMatch()) << u.toStdString();
        ASSERT_EQ(QUuid(u).version(), QUuid::Random);
        ASSERT_EQ(QUuid(u).variant(), QUuid::DCE);
        seen.insert(u);
    }
    // A set drops repeats, so 2000 entries mean that no uuid came twice.
    EXPECT_EQ(seen.size(), 2000);
}
