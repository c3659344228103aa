// Operating-system and desktop-theme detection from canned system answers,
// and the dark and light looks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>

#include "halvoracore/base/err.h"
#include "launcher/launcher.h"

namespace {

struct CommandCall {
    QString program;
    QStringList args;
};

// Replaces the system queries for the life of the object.
class CannedDesktop {
public:
    // The queries are shared by all launchers and their lambdas hold this, so the object must stay
    // where it is until its destructor puts the system queries back. They read the fields when
    // called, so a test may change an answer after construction.
    CannedDesktop() { Launcher::set_desktop_queries(queries()); }
    ~CannedDesktop() { Launcher::set_desktop_queries(DesktopQueries::system()); }

    QString os = "Linux";
    bool os_fails = false;
    QByteArray output;
    bool command_fails = false;
    QVariant registry;
    bool registry_missing = false;
    QList<CommandCall> calls;

private:
    DesktopQueries queries() {
        DesktopQueries q;
        q.os_name = [this] {
            if (os_fails) throw halvoracore::RuntimeError("platform unknown");
            return os;
        };
        q.run_command = [this](const QString& program, const QStringList& args) {
            // Recorded before the failure check, so a command that fails is counted too.
            calls << CommandCall{program, args};
            if (command_fails) throw halvoracore::FileNotFoundError("No such file: " + program);
            return output;
        };
        q.read_user_registry = [this](const QString&, const QString&) {
            if (registry_missing) throw halvoracore::FileNotFoundError("no such value");
            return registry;
        };
        return q;
    }
};

QApplication* gui_app() { return qobject_cast<QApplication*>(QCoreApplication::instance()); }

}  // namespace

TEST(DetectOs, NameTable) {
    // Case does not matter, and linux2 still counts as Linux. Darwin must give mac although it
    // contains "win". Unknown names and the empty one fall back to Windows.
    struct Case {
        const char* name;
        bool windows, mac, linux_;
    } cases[] = {
        {"Linux", false, false, true},   {"linux2", false, false, true},
        {"Darwin", false, true, false},  {"Windows", true, false, false},
        {"WINDOWS", true, false, false}, {"FreeBSD", true, false, false},
        {"", true, false, false},
    };
    for (const Case& c : cases) {
        CannedDesktop desk;
        desk.os = c.name;
        Launcher l(gui_app());
        testing::internal::CaptureStdout();
        l._detect_os();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(l.is_windows, c.windows) << c.name;
        EXPECT_EQ(l.is_mac, c.mac) << c.name;
        EXPECT_EQ(l.is_linux, c.linux_) << c.name;
    }
}

// Ends in the same flags as an unknown name, but prints a line, while the table above expects
// silence.
TEST(DetectOs, FailureMeansWindowsWithALine) {
    CannedDesktop desk;
    desk.os_fails = true;
    Launcher l(gui_app());
    testing::internal::CaptureStdout();
    l._detect_os();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not detect OS.  platform unknown\n");
    EXPECT_TRUE(l.is_windows);
    EXPECT_FALSE(l.is_mac || l.is_linux);
}

TEST(DarkMode, LinuxGsettingsOutputs) {
    // The first row, trimmed and lower-cased, has 14 characters with its quotes; cutting one at
    // each end leaves adwaita-dark, which contains dark. Rows with one or two characters have
    // nothing left after the cut and count as light.
    struct Case {
        QByteArray out;
        bool dark;
    } cases[] = {
        {"'Adwaita-dark'\n", true},
        {"'Breeze-DARK'\n", true},
        {"'Adwaita'\n", false},
        {"", false},
        {"d", false},
        {"dk", false},
        {"dark", false},  // unquoted: the first and last letters are dropped, "ar" is left
        {"  'dark'  \n", true},
    };
    for (const Case& c : cases) {
        CannedDesktop desk;
        desk.output = c.out;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Launcher::_is_dark_mode_linux(), c.dark) << c.out.constData();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_EQ(desk.calls.size(), 1);
        EXPECT_EQ(desk.calls[0].program, "gsettings");
        EXPECT_EQ(desk.calls[0].args, QStringList({"get", "org.gnome.desktop.interface", "gtk-theme"}));
    }
}

// Both ways to fail, a command that doesn't start and output that can't be decoded, must end as
// dark. The macOS and Windows failures below end as light.
TEST(DarkMode, LinuxFailureCountsAsDark) {
    {
        CannedDesktop desk;
        desk.command_fails = true;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Launcher::_is_dark_mode_linux());
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Could not detect dark mode for Linux.  No such file: gsettings\n");
    }
    {
        CannedDesktop desk;
        // The bytes ff and fe can't occur in UTF-8, so the decoder counts them as invalid and the
        // result is an error, not a name with replacement characters.
        desk.output = QByteArray("'Adw\xff\xfe'\n");
        testing::internal::CaptureStdout();
        EXPECT_TRUE(Launcher::_is_dark_mode_linux());
        // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
        // rest of the message open.
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Could not detect dark mode for Linux.  ", 0), 0u);
    }
}

TEST(DarkMode, MacDefaultsOutputs) {
    // The match is a case-sensitive prefix: the newline after Dark does no harm, and dark in lower
    // case counts as light.
    struct Case {
        QByteArray out;
        bool dark;
    } cases[] = {{"Dark\n", true}, {"dark\n", false}, {"", false}, {"Light\n", false}};
    for (const Case& c : cases) {
        CannedDesktop desk;
        desk.output = c.out;
        EXPECT_EQ(Launcher::_is_dark_mode_mac(), c.dark) << c.out.constData();
        ASSERT_EQ(desk.calls.size(), 1);
        EXPECT_EQ(desk.calls[0].program, "defaults");
        EXPECT_EQ(desk.calls[0].args, QStringList({"read", "-g", "AppleInterfaceStyle"}));
    }
    CannedDesktop desk;
    desk.command_fails = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Launcher::_is_dark_mode_mac());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not detect dark mode for MacOS.  No such file: defaults\n");
}

TEST(DarkMode, WindowsRegistryData) {
    // The data tells whether apps use the light theme, so 0 is dark. The line field is needed
    // because 1 and a refused value both give false, but only the refusal prints. 2.0 is refused
    // for its type, and x because it isn't an integer.
    struct Case {
        QVariant data;
        bool dark;
        bool line;
    } cases[] = {
        {QVariant(0), true, false},          {QVariant(1), false, false},
        {QVariant(QString("0")), true, false}, {QVariant(QString(" 1 ")), false, false},
        {QVariant(QString("x")), false, true}, {QVariant(2.0), false, true},
    };
    for (const Case& c : cases) {
        CannedDesktop desk;
        desk.registry = c.data;
        testing::internal::CaptureStdout();
        EXPECT_EQ(Launcher::_is_dark_mode_windows(), c.dark) << c.data.toString().toStdString();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Could not detect dark mode for Windows.  ", 0) == 0, c.line) << out;
    }
    CannedDesktop desk;
    desk.registry_missing = true;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Launcher::_is_dark_mode_windows());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not detect dark mode for Windows.  no such value\n");
}

TEST(DarkMode, DispatchFollowsTheSystemFlags) {
    CannedDesktop desk;
    // The two canned answers disagree, gsettings dark and registry light, so the result shows
    // which system was asked.
    desk.output = "'Adwaita-dark'\n";
    desk.registry = QVariant(1);
    Launcher l(gui_app());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(l.detect_dark_mode());  // no system recognised: light, no command
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(desk.calls.isEmpty());
    l.is_linux = true;
    EXPECT_TRUE(l.detect_dark_mode());
    l.is_windows = true;  // Windows is asked first
    EXPECT_FALSE(l.detect_dark_mode());
    // Still the one call from the Linux step: the Windows answer came from the registry.
    EXPECT_EQ(desk.calls.size(), 1);
}

// The same launcher is asked twice with a changed answer, so a stored result would fail the second
// check.
TEST(DarkMode, NoCachingBetweenCalls) {
    CannedDesktop desk;
    Launcher l(gui_app());
    l.is_linux = true;
    desk.output = "'Adwaita'\n";
    EXPECT_FALSE(l.detect_dark_mode());
    desk.output = "'Adwaita-dark'\n";
    EXPECT_TRUE(l.detect_dark_mode());
}

TEST(DesktopQueriesSystem, RunsAProgramWithoutAShell) {
    const DesktopQueries q = DesktopQueries::system();
    // A shell would expand the variable; a direct start passes it through.
    EXPECT_EQ(q.run_command("/bin/echo", {"'$HOME'"}), QByteArray("'$HOME'\n"));
    // The detectors turn these exceptions into a printed line and a default answer, so the system
    // queries must throw and not return empty data.
    EXPECT_THROW(q.run_command("halvora-no-such-program", {}), halvoracore::HLVException);
    EXPECT_THROW(q.read_user_registry("Software", "AppsUseLightTheme"), halvoracore::HLVException);
}

namespace {

struct RoleColour {
    QPalette::ColorRole role;
    QColor colour;
};

// Written out separately from set_dark_theme in theme.cpp: a colour changed there must be changed
// here as well.
const RoleColour kDark[] = {
    {QPalette::Window, QColor(53, 53, 53)},       {QPalette::WindowText, Qt::white},
    {QPalette::Base, QColor(35, 35, 35)},         {QPalette::AlternateBase, QColor(53, 53, 53)},
    {QPalette::ToolTipBase, Qt::white},           {QPalette::ToolTipText, Qt::white},
    {QPalette::Text, Qt::white},                  {QPalette::Button, QColor(53, 53, 53)},
    {QPalette::ButtonText, Qt::white},            {QPalette::BrightText, Qt::red},
    {QPalette::Link, QColor(42, 130, 218)},       {QPalette::Highlight, QColor(42, 130, 218)},
    {QPalette::HighlightedText, QColor(25, 25, 25)},
};

const RoleColour kLight[] = {
    {QPalette::Window, QColor(236, 236, 236)},    {QPalette::WindowText, QColor(0, 0, 0)},
    {QPalette::Base, QColor(255, 255, 255)},      {QPalette::AlternateBase, QColor(245, 245, 245)},
    {QPalette::ToolTipBase, QColor(255, 255, 255)}, {QPalette::ToolTipText, QColor(0, 0, 0)},
    {QPalette::Text, QColor(0, 0, 0)},            {QPalette::Button, QColor(236, 236, 236)},
    {QPalette::ButtonText, QColor(0, 0, 0)},      {QPalette::BrightText, QColor(255, 255, 255)},
    {QPalette::Link, QColor(0, 104, 218)},        {QPalette::Highlight, QColor(179, 215, 255)},
    {QPalette::HighlightedText, QColor(0, 0, 0)},
};

// Taking the array by reference lets N be deduced, so a table can grow without a count. Three
// groups are checked because setColor without a group sets the role in all of them.
template <size_t N>
void expect_roles(const QPalette& p, const RoleColour (&table)[N]) {
    for (const RoleColour& rc : table)
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            EXPECT_EQ(p.color(g, rc.role), rc.colour) << "role " << rc.role << " group " << g;
}

// desk_ stands before launcher_, so the canned queries are in place when the launcher is made and
// last until it is gone. Palette and style sheet belong to the application, hence the save and
// restore.
class Palettes : public testing::Test {
protected:
    void SetUp() override {
        saved_ = QApplication::palette();
        // Set by hand, without _detect_os, so that desk_.output decides the theme.
        launcher_.is_linux = true;
    }
    void TearDown() override {
        QApplication::setPalette(saved_);
        gui_app()->setStyleSheet(QString());
    }
    CannedDesktop desk_;
    Launcher launcher_{gui_app()};
    QPalette saved_;
};

const char* const kToolTipRule =
    "QToolTip { color: #ffffff; background-color: rgb(53, 53, 53); border: 1px solid Gray; }";

}  // namespace

TEST_F(Palettes, LightStartKeepsThePaletteInForce) {
    desk_.output = "'Adwaita'\n";
    const QPalette before = QApplication::palette();
    EXPECT_FALSE(launcher_._set_theme());
    EXPECT_EQ(QApplication::palette(), before);
    EXPECT_EQ(gui_app()->styleSheet(), "");
    ASSERT_TRUE(launcher_.light_palette.has_value());
    // The recorded palette is what set_light_theme applies later. Because it exists, the built-in
    // light colours are skipped.
    EXPECT_EQ(*launcher_.light_palette, before);
    EXPECT_FALSE(launcher_.dark_palette.has_value());

    // Dark and back: the palette taken at start comes back, not the built one.
    launcher_.set_dark_theme();
    expect_roles(QApplication::palette(), kDark);
    EXPECT_EQ(gui_app()->styleSheet(), kToolTipRule);
    launcher_.set_light_theme();
    EXPECT_EQ(QApplication::palette(), before);
    EXPECT_EQ(gui_app()->styleSheet(), "");
}

TEST_F(Palettes, DarkStartAppliesTheDarkLook) {
    desk_.output = "'Adwaita-dark'\n";
    EXPECT_TRUE(launcher_._set_theme());
    expect_roles(QApplication::palette(), kDark);
    EXPECT_EQ(gui_app()->styleSheet(), kToolTipRule);
    // A dark start records no light palette. The first switch to light therefore builds one, which
    // is why kLight is expected below and not the palette from before the test.
    EXPECT_FALSE(launcher_.light_palette.has_value());
    // The key changes when a palette is modified, so equal keys at the end show that neither
    // palette was built or altered again.
    const qint64 dark_key = launcher_.dark_palette->cacheKey();

    launcher_.set_light_theme();
    expect_roles(QApplication::palette(), kLight);
    EXPECT_EQ(gui_app()->styleSheet(), "");
    const qint64 light_key = launcher_.light_palette->cacheKey();

    // Each look's palette is made once and applied again as it is.
    launcher_.set_dark_theme();
    launcher_.set_dark_theme();
    launcher_.set_light_theme();
    EXPECT_EQ(launcher_.dark_palette->cacheKey(), dark_key);
    EXPECT_EQ(launcher_.light_palette->cacheKey(), light_key);
    expect_roles(*launcher_.dark_palette, kDark);
}
