// Where a copied file lands under the chosen folder.
#include <gtest/gtest.h>

#include "halvoracore/base/err.h"
#include "halvoracore/transfer/file_transfer_mgr.h"

using namespace halvoracore;

TEST(TargetPath, CutOnlyAsALeadingPathJoinedWithOneSeparator) {
    struct Case {
        const char* folder;
        const char* source;
        const char* cut;  // null: none
        const char* result;  // null: refused
    };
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
    };
    for (const Case& c : cases) {
        const QString what = QStringLiteral("%1 | %2 | %3").arg(c.folder, c.source, c.cut ? c.cut : "none");
        if (c.result) {
            EXPECT_EQ(FileTransferManager::generate_path_for_target(c.folder, c.source, c.cut ? c.cut : QString()),
                      QString(c.result))
                << what.toStdString();
        } else {
            EXPECT_THROW(FileTransferManager::generate_path_for_target(c.folder, c.source, c.cut ? c.cut : QString()),
                         ValueError)
                << what.toStdString();
        }
    }
}
