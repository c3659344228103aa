#pragma once
// The system browser. It has none of the embedded browser's cookies, so a
// page behind a login gets a local login page that forwards to the address:
// the token then reaches no command line (xdg-open, the browser) and no log.
// With HALVORA_BROWSER_LOG=<file> set, each address becomes one JSON line
// {"url": …} in that file and nothing opens.
#include <QString>
#include <QUrl>

class ExternalBrowser {
public:
    // Hands url to the system browser (or the log). False when nothing took it.
    static bool open(const QUrl& url);
    static bool open(const QString& url) { return open(QUrl(url)); }

    // Writes a 0600 page in ~/.halvora/run/ (0700) that forwards to url,
    // opens that page's file:// address and removes the page after its
    // lifetime (60 s). Returns the page's path, empty when it could not be
    // written (an error is logged, never the address).
    static QString open_login(const QString& url);

    // How long a login page stays; tests shorten it.
    static int login_page_lifetime_ms();
    static void set_login_page_lifetime_ms(int ms);

    // ~/.halvora/run, made 0700 when missing.
    static QString run_dir();
};
