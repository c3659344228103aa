// Where a copied file lands under the chosen folder.
#include <gtest/gtest.h>

#include "halvoracore/base/err.h"
#include "halvoracore/transfer/file_transfer_mgr.h"

using namespace halvoracore;

// Each row runs one target path and compares it, or expects a ValueError. With cut "/t",
// "/t/q.csv" leaves "q.csv", while "/tx/q.csv" keeps "tx" because the cut has to end at a whole
// path part.
TEST(TargetPath, CutOnlyAsALeadingPathJoinedWithOneSeparator) {
    struct Case {
        const char* folder;
        const char* source;
        const char* cut;  // null: none
        const char* result;  // null: refused
        bool local = true;  // a local source, else a node's or S3's
    };
    // In the first row the cut leaves "sales 2021.csv", whose space becomes an underscore; the
    // space in the folder "/my data" stays. A folder that already ends in a slash gets no second
    // one. Refused are paths that climb with ".." and sources with no file name left after the
    // cut.
    const Case cases[] = {
        {"/data/in", "C:\\work\\in\\sales 2021.csv", "C:\\work\\in", "/data/in/sales_2021.csv"},
        {"/data/in/", "D:\\x\\y.csv", nullptr, "/data/in/D/x/y.csv"},
        {"/data/in", "/t/q.csv", "/t/", "/data/in/q.csv"},
        {"/data/in//", "/x.csv", nullptr, "/data/in//x.csv"},
        {"/data/in", "/a/b/a/b/c.csv", "/a/b", "/data/in/a/b/c.csv"},
        {"/my data", "/t/q.csv", "/t", "/my data/q.csv"},
        {"/home/ubuntu/x", "data/f.csv", "", "/home/ubuntu/x/data/f.csv"},
        {"/data/in", "/tx/q.csv", "/t", "/data/in/tx/q.csv"},
        {"/data/in", "/t/../../etc/p", "/t", nullptr},
        {"/data/in", "C:\\..\\..\\x", nullptr, nullptr},
        {"/data/in", "/t", "/t", nullptr},
        {"/data/in", "/t/.", "/t", nullptr},
        {"/data/in", "/x///y", "/", "/data/in/x//y"},
        // Outside a Windows path a backslash or a colon is part of a name:
        // never a folder, never another file's path.
        {"/home/ubuntu/in", "/t/a\\b.csv", "/t", "/home/ubuntu/in/a\\b.csv"},
        {"/home/ubuntu/in", "/t/a:b.csv", "/t", "/home/ubuntu/in/a:b.csv"},
        {"/home/ubuntu/in", "/t\\x/q.csv", "/t", "/home/ubuntu/in/t\\x/q.csv"},
        {"/home/ubuntu/in", "/t/a\\..\\b", "/t", "/home/ubuntu/in/a\\..\\b"},
        {"/home/ubuntu/in", "/home/ubuntu/x/a\\b.csv", "/home/ubuntu/x", "/home/ubuntu/in/a\\b.csv", false},
        {"/home/ubuntu/in", "C:\\x.csv", nullptr, "/home/ubuntu/in/C:\\x.csv", false},
        {"/data/in", "\\\\share\\d\\f.csv", "\\\\share", "/data/in/d/f.csv"},
    };
    for (const Case& c : cases) {
        const QString what = QStringLiteral("%1 | %2 | %3").arg(c.folder, c.source, c.cut ? c.cut : "none");
        // Keeps a null cut apart from an empty one: null becomes a null QString, "" an empty one
        // that is not null.
        const QString cut = c.cut ? QString(c.cut) : QString();
        if (c.result) {
            EXPECT_EQ(FileTransferManager::generate_path_for_target(c.folder, c.source, cut, c.local), QString(c.result))
                << what.toStdString();
        } else {
            // A refusal has to be a ValueError; another exception type fails the row as well, and
            // the loop goes on.
            EXPECT_THROW(FileTransferManager::generate_path_for_target(c.folder, c.source, cut, c.local), ValueError)
                << what.toStdString();
        }
    }
}
