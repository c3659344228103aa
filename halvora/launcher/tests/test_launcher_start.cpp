// The start-up sequence with the real main window: style, names, the system
// flags, the look, the window and its icon, then the event loop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QStyle>
#include <QTimer>

#include "launcher/launcher.h"
#include "main_frame/main_win.h"

TEST(LauncherStart, BuildsAndShowsTheWindowThenRunsTheLoop) {
    DesktopQueries q;
    q.os_name = [] { return QStringLiteral("Linux"); };
    q.run_command = [](const QString&, const QStringList&) { return QByteArray("'Adwaita'\n"); };
    // A Linux start has no reason to ask the registry. If it did, the failure line would land on
    // stdout and break the check for empty output.
    q.read_user_registry = [](const QString&, const QString&) -> QVariant { throw std::runtime_error("none"); };
    Launcher::set_desktop_queries(q);

    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    Launcher launcher(app);
    bool shown_in_loop = false;
    // Queued before start, so it runs once the loop is going. Closing the windows is what lets
    // start return; without it the test would hang.
    QTimer::singleShot(0, [&] {
        shown_in_loop = launcher.main_window && launcher.main_window->isVisible();
        QApplication::closeAllWindows();
    });
    testing::internal::CaptureStdout();
    launcher.start();  // returns once the last window is closed
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Launcher::set_desktop_queries(DesktopQueries::system());

    EXPECT_TRUE(shown_in_loop);
    ASSERT_NE(launcher.main_window, nullptr);  // kept after the loop
    EXPECT_EQ(app->style()->objectName().toLower(), "fusion");
    EXPECT_EQ(QApplication::applicationName(), "Halvora AI");
    EXPECT_EQ(QApplication::applicationDisplayName(), "Halvora AI");
    EXPECT_TRUE(launcher.is_linux);
    EXPECT_FALSE(launcher.is_windows || launcher.is_mac);
    EXPECT_FALSE(launcher.main_window->is_dark_mode);
    // 'Adwaita' counts as a light theme, so _set_theme records the palette in force and builds no
    // dark one.
    EXPECT_TRUE(launcher.light_palette.has_value());
    EXPECT_FALSE(launcher.dark_palette.has_value());
    EXPECT_EQ(launcher.main_window->app, &launcher);
    ASSERT_FALSE(QApplication::windowIcon().isNull());
    // QIcon has no comparison of its own, so both icons are drawn at the same size and compared as
    // images.
    EXPECT_EQ(QApplication::windowIcon().pixmap(32).toImage(),
              QIcon(QStringLiteral(":/rc/img/halvora.png")).pixmap(32).toImage());
    // The window outlives start, so the test frees it while the application still exists.
    delete launcher.main_window;
}
