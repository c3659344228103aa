/*
 * Checks percent-encoding against a table of components and paths, then lets QUrl parse an encoded
 * path to prove that it decodes to the original.
 */
#include <gtest/gtest.h>

#include "qstring_print.h"

#include <QUrl>

#include "shared/url_util.h"

TEST(UrlUtil, EncodesComponentsAndPathSegments) {
    // The two expected columns differ only in the slash, which becomes %2F in a component and
    // stays in a path. Non-ASCII letters are encoded per UTF-8 byte, so "Ü" gives %C3%9C.
    const struct { const char* text; const char* component; const char* path; } cases[] = {
        {"", "", ""},
        {"plain-name_1.csv~", "plain-name_1.csv~", "plain-name_1.csv~"},
        {"work/r.ipynb", "work%2Fr.ipynb", "work/r.ipynb"},
        {"/data//my report.ipynb", "%2Fdata%2F%2Fmy%20report.ipynb", "/data//my%20report.ipynb"},
        {"a#b?c%d&e=f+g", "a%23b%3Fc%25d%26e%3Df%2Bg", "a%23b%3Fc%25d%26e%3Df%2Bg"},
        {"dir/", "dir%2F", "dir/"},
        {"Übersicht/ü.ipynb", "%C3%9Cbersicht%2F%C3%BC.ipynb", "%C3%9Cbersicht/%C3%BC.ipynb"},
        {"../x", "..%2Fx", "../x"},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(UrlUtil::encode_component(text), QString::fromUtf8(c.component)) << c.text;
        EXPECT_EQ(UrlUtil::encode_path(text), QString::fromUtf8(c.path)) << c.text;
    }
}

TEST(UrlUtil, EncodedPathDecodesToTheSamePath) {
    // Left unencoded, "#" would start the fragment and "?" the query, so both must come out empty
    // below.
    const QString path = QString::fromUtf8("/home/ubuntu/a b/#1 ?%/é.ipynb");
    const QUrl url(QStringLiteral("http://127.0.0.1:8888/doc/tree") + UrlUtil::encode_path(path));
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.path(QUrl::FullyDecoded), QStringLiteral("/doc/tree") + path);
    EXPECT_TRUE(url.query().isEmpty());
    EXPECT_TRUE(url.fragment().isEmpty());
}
