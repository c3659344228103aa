// Desktop theme detection and the application's dark and light looks.
#include <QApplication>
#include <QPalette>
#include <QTextCodec>

#include "halvoracore/base/err.h"
#include "launcher/console.h"
#include "launcher/launcher.h"

namespace {

// Describes the exception being handled, so it may be called only inside a catch block.
QString error_text() { return halvoracore::Err::describe_current().text; }

// Registry data as an integer: numbers as they are, text holding an integer
// parsed, anything else refused.
qlonglong registry_int(const QVariant& data) {
    bool ok = false;
    qlonglong n = 0;
    switch (data.type()) {
        case QVariant::Int:
        case QVariant::UInt:
        case QVariant::LongLong:
        case QVariant::ULongLong:
            return data.toLongLong();
        case QVariant::String:
        case QVariant::ByteArray:
            // " 1 " is trimmed and gives 1. "x" leaves ok false and is refused; without that
            // check, the 0 that toLongLong returns on failure would read as dark.
            n = data.toString().trimmed().toLongLong(&ok);
            if (ok) return n;
            throw halvoracore::ValueError(
                QStringLiteral("invalid literal for int(): '%1'").arg(data.toString()));
        // Doubles end here too: 2.0 is refused and not cut to 2.
        default:
            throw halvoracore::TypeError(
                QStringLiteral("registry data of type %1 is not a number").arg(data.typeName()));
    }
}

const char* const kDarkToolTipStyle =
    "QToolTip { color: #ffffff; background-color: rgb(53, 53, 53); border: 1px solid Gray; }";

}  // namespace

bool Launcher::_is_dark_mode_windows() {
    try {
        const QVariant data = desktop_queries().read_user_registry(
            QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
            QStringLiteral("AppsUseLightTheme"));
        // Zero means that apps don't use the light theme.
        return registry_int(data) == 0;
    } catch (...) {
        launcher_console::out(QStringLiteral("Could not detect dark mode for Windows.  ") + error_text());
        return false;
    }
}

bool Launcher::_is_dark_mode_mac() {
    try {
        // The setting is absent on a light desktop: then nothing is printed.
        const QByteArray out = desktop_queries().run_command(
            QStringLiteral("defaults"),
            {QStringLiteral("read"), QStringLiteral("-g"), QStringLiteral("AppleInterfaceStyle")});
        // A prefix test, so the newline in the output needs no trimming; the capital D is
        // required.
        return out.startsWith("Dark");
    } catch (...) {
        launcher_console::out(QStringLiteral("Could not detect dark mode for MacOS.  ") + error_text());
        return false;
    }
}

bool Launcher::_is_dark_mode_linux() {
    try {
        const QByteArray out = desktop_queries().run_command(
            QStringLiteral("gsettings"),
            {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
             QStringLiteral("gtk-theme")});
        // Without a state, toUnicode would put replacement characters in for bad bytes and say
        // nothing. The count kept here makes the error visible.
        QTextCodec::ConverterState state;
        const QString decoded =
            QTextCodec::codecForName("UTF-8")->toUnicode(out.constData(), out.size(), &state);
        if (state.invalidChars > 0)
            throw halvoracore::ValueError(QStringLiteral("'utf-8' codec can't decode the theme name"));
        // Trimming comes before the cut: with a newline still at the end, the cut would take the
        // newline and leave the closing quote.
        const QString text = decoded.toLower().trimmed();
        // gsettings quotes the name: the first and last characters go.
        const QString name = text.size() > 2 ? text.mid(1, text.size() - 2) : QString();
        return name.contains(QLatin1String("dark"));
    } catch (...) {
        // Deliberately dark: a desktop without gsettings is taken as a dark one.
        launcher_console::out(QStringLiteral("Could not detect dark mode for Linux.  ") + error_text());
        return true;
    }
}

// The first flag set decides, in the order Windows, macOS, Linux. With none set, the answer is
// light and no query is made.
bool Launcher::detect_dark_mode() {
    try {
        if (is_windows) return _is_dark_mode_windows();
        if (is_mac) return _is_dark_mode_mac();
        if (is_linux) return _is_dark_mode_linux();
        return false;
    } catch (...) {
        // The detectors handle query errors themselves, with their own defaults. This catch is for
        // what still gets out, such as an error while they report.
        launcher_console::out(QStringLiteral("Could not detect dark mode.  ") + error_text());
        return false;
    }
}

// Returns what was detected, even if applying it failed. A light start changes nothing on screen:
// it stores the palette in force so that set_light_theme can bring it back. It must run before a
// dark look is applied, or the dark palette would be stored as the light one.
bool Launcher::_set_theme() {
    const bool is_dark_mode = detect_dark_mode();
    try {
        if (is_dark_mode)
            set_dark_theme();
        else
            light_palette = app->palette();
    } catch (...) {
        launcher_console::out(QStringLiteral("Could not set theme.  ") + error_text());
    }
    return is_dark_mode;
}

void Launcher::set_dark_theme() {
    // Built on the first call and then reused. The optional gets a value before p is bound, and p
    // refers to the stored palette, not to a copy.
    if (!dark_palette) {
        dark_palette = QPalette();
        QPalette& p = *dark_palette;
        p.setColor(QPalette::Window, QColor(53, 53, 53));
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Base, QColor(35, 35, 35));
        p.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
        p.setColor(QPalette::ToolTipBase, Qt::white);
        p.setColor(QPalette::ToolTipText, Qt::white);
        p.setColor(QPalette::Text, Qt::white);
        p.setColor(QPalette::Button, QColor(53, 53, 53));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::BrightText, Qt::red);
        p.setColor(QPalette::Link, QColor(42, 130, 218));
        p.setColor(QPalette::Highlight, QColor(42, 130, 218));
        p.setColor(QPalette::HighlightedText, QColor(25, 25, 25));
    }
    QApplication::setPalette(*dark_palette);
    // Replaces the whole application style sheet, not just a tooltip part.
    app->setStyleSheet(QString::fromLatin1(kDarkToolTipStyle));
}

void Launcher::set_light_theme() {
    // Already filled after a light start, by _set_theme. The colours below serve an application
    // that started dark and has no light palette to return to.
    if (!light_palette) {
        light_palette = QPalette();
        QPalette& p = *light_palette;
        p.setColor(QPalette::Window, QColor(236, 236, 236));
        p.setColor(QPalette::WindowText, QColor(0, 0, 0));
        p.setColor(QPalette::Base, QColor(255, 255, 255));
        p.setColor(QPalette::AlternateBase, QColor(245, 245, 245));
        p.setColor(QPalette::ToolTipBase, QColor(255, 255, 255));
        p.setColor(QPalette::ToolTipText, QColor(0, 0, 0));
        p.setColor(QPalette::Text, QColor(0, 0, 0));
        p.setColor(QPalette::Button, QColor(236, 236, 236));
        p.setColor(QPalette::ButtonText, QColor(0, 0, 0));
        p.setColor(QPalette::BrightText, QColor(255, 255, 255));
        p.setColor(QPalette::Link, QColor(0, 104, 218));
        p.setColor(QPalette::Highlight, QColor(179, 215, 255));
        p.setColor(QPalette::HighlightedText, QColor(0, 0, 0));
    }
    QApplication::setPalette(*light_palette);
    // The empty sheet takes the dark tooltip rule away; left in place, it would keep tooltips dark
    // under the light palette.
    app->setStyleSheet(QString());
}
