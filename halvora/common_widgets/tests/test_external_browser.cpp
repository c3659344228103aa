/*
 * Checks how addresses are handed to the browser, with a BrowserLog alive in each test to collect
 * them. Plain addresses are logged in encoded form. Login addresses go through a short-lived local
 * HTML page that forwards to the target, so the token stays out of the logged address; the tests
 * follow that page from its file modes to its removal.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include "common_widgets/external_browser.h"
#include "test_support.h"

using halvora_test::BrowserLog;

TEST(ExternalBrowser, LogRecordsEachAddressAndOpensNothing) {
    BrowserLog log;
    // Covers both overloads, text and QUrl. The blank in the path is logged as %20, while query
    // and fragment pass unchanged.
    EXPECT_TRUE(ExternalBrowser::open(QString("http://127.0.0.1:8000/a b?x=1#frag")));
    EXPECT_TRUE(ExternalBrowser::open(QUrl("https://example.invalid/")));
    EXPECT_EQ(log.urls(), (QStringList{"http://127.0.0.1:8000/a%20b?x=1#frag", "https://example.invalid/"}));
}

TEST(ExternalBrowser, LoginPageForwardsWithTheTokenAndGoesAfterItsTime) {
    BrowserLog log;
    // The lifetime is set through a static call and outlasts this test, hence the 60000 put back
    // at the end.
    ExternalBrowser::set_login_page_lifetime_ms(300);
    QUrl target("http://127.0.0.1:4242/tree");
    QUrlQuery q;
    // The value holds characters with a meaning in queries (&) and in HTML (quote and angle
    // brackets), so a missing escape at either level would show up in the page.
    q.addQueryItem("token", "s3cr3t&\"<>");
    target.setQuery(q);
    target.setFragment("/models");
    const QString page = ExternalBrowser::open_login(target.toString(QUrl::FullyEncoded));
    ASSERT_FALSE(page.isEmpty());

    // The log holds the page's address, never the target or its token.
    const QStringList urls = log.urls();
    ASSERT_EQ(urls.size(), 1);
    EXPECT_EQ(urls[0], QUrl::fromLocalFile(page).toString());
    EXPECT_FALSE(urls[0].contains("s3cr3t"));

    const QFileInfo fi(page);
    EXPECT_EQ(fi.absolutePath(), QDir::homePath() + "/.halvora/run");
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(page).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. Only the owner may read the
    // page, and only the owner may enter its directory.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(fi.absolutePath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The page forwards to the address as given, escaped for HTML.
    QFile f(page);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(f.readAll());
    f.close();
    EXPECT_TRUE(html.contains("http-equiv=\"refresh\""));
    EXPECT_TRUE(html.contains(target.toString(QUrl::FullyEncoded).toHtmlEscaped())) << html.toStdString();
    EXPECT_FALSE(html.contains("\"<>"));

    // Polls for up to 5 seconds, well beyond the 300 ms lifetime, so that a slow machine does not
    // fail the test.
    EXPECT_TRUE(halvora_test::wait_until([&] { return !QFile::exists(page); }, 5000));
    ExternalBrowser::set_login_page_lifetime_ms(60000);
}

TEST(ExternalBrowser, StalePagesOfAnEarlierRunAreRemoved) {
    BrowserLog log;
    const QString stale = ExternalBrowser::run_dir() + "/login-left-behind.html";
    {
        QFile f(stale);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.close();
        // Opened a second time because setFileTime needs an open file, and the write above has to
        // be finished first or it would set the modification time back to now.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
    }
    // Opening a new login page is what sweeps out the old one; the page just made must survive
    // that sweep.
    const QString page = ExternalBrowser::open_login("http://127.0.0.1:1/");
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(QFile::exists(page));
}
