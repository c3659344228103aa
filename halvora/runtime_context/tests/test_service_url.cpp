#include <gtest/gtest.h>

#include "qstring_print.h"

#include "runtime_context/service_url.h"

// local_home is empty for a real node; a debug node on this machine names
// files by local paths.
TEST(ServiceUrl, NotebookAddressesOfNodeFiles) {
    const struct { const char* path; const char* local_home; bool windows; const char* tail; } cases[] = {
        {"/home/ubuntu/work/r.ipynb", "", false, "work/r.ipynb"},
        {"/home/ubuntu/code/my nb?.ipynb", "", false, "code/my%20nb%3F.ipynb"},
        {"/home/ubuntu/my notes/#1 100%.ipynb", "", false, "my%20notes/%231%20100%25.ipynb"},
        {"/data/r.ipynb", "", false, "/data/r.ipynb"},
        // Only a leading home folder goes.
        {"/home/ubuntu/a/home/ubuntu/b.ipynb", "", false, "a/home/ubuntu/b.ipynb"},
        {"/data/home/ubuntu/x.py", "", false, "/data/home/ubuntu/x.py"},
        {"/home/ubuntuish/x.py", "", false, "/home/ubuntuish/x.py"},
        // On a real node a backslash is part of the file's name, Windows or not.
        {"/home/ubuntu/a\\b.ipynb", "", true, "a%5Cb.ipynb"},
        {"/home/u/work/r.ipynb", "/home/u", false, "/work/r.ipynb"},
        {"/home/u/work/r.ipynb", "/home/u/", false, "/work/r.ipynb"},
        {"/home/me/code/a b.ipynb", "/home/me", false, "/code/a%20b.ipynb"},
        {"/srv/home/u/r.ipynb", "/home/u", false, "/srv/home/u/r.ipynb"},
        {"/data/home/me/a.py", "/home/me", false, "/data/home/me/a.py"},
        {"\\work\\r.ipynb", "/home/u", true, "/work/r.ipynb"},
        {"C:\\Users\\me\\code\\a.py", "C:\\Users\\me", true, "/code/a.py"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceUrl::notebook(QString::fromUtf8(c.path), QString::fromUtf8(c.local_home), c.windows),
                  QStringLiteral("http://127.0.0.1:{port}/doc/tree/") + QString::fromUtf8(c.tail))
            << c.path;
}
