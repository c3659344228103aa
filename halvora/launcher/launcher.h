#pragma once
// Start-up of the studio: style, names, operating system, desktop theme and
// palettes, the data folder with its sample files, the main window and the
// event loop.
#include <QByteArray>
#include <QPalette>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

#include "main_frame/app_theme.h"

class QApplication;
class MainWin;

// What the launcher asks of the system. Replaceable so that the answers of
// other systems can be fed in; the defaults ask this machine.
struct DesktopQueries {
    // Operating-system name as the platform reports it: "Linux", "Darwin", "Windows", ...
    std::function<QString()> os_name;
    // Starts `program` with `args` (no shell), waits for its end and returns its
    // standard output; throws when the program cannot be started.
    std::function<QByteArray(const QString& program, const QStringList& args)> run_command;
    // Data of value `name` under HKEY_CURRENT_USER\<key>; throws when the key or
    // value is missing or there is no registry.
    std::function<QVariant(const QString& key, const QString& name)> read_user_registry;

    static DesktopQueries system();
};

class Launcher : public AppTheme {
public:
    explicit Launcher(QApplication* halvora_app);
    ~Launcher() override;

    void start();
    void _detect_os();

    static bool _is_dark_mode_mac();
    static bool _is_dark_mode_windows();
    static bool _is_dark_mode_linux();
    bool detect_dark_mode() override;

    bool _set_theme();
    void set_light_theme() override;
    void set_dark_theme() override;

    static bool is_frozen();

    static void unpack_supporting_files(const QString& app_path);
    static void verify_create_folders();

    // The queries in force (the system's unless replaced).
    static DesktopQueries desktop_queries();
    static void set_desktop_queries(DesktopQueries queries);
    // Folder that holds "supporting_files.zip": the launcher library's own
    // folder unless replaced (an empty text restores it).
    static QString supporting_files_dir();
    static void set_supporting_files_dir(const QString& dir);

    QApplication* app;
    bool is_windows = false;
    bool is_mac = false;
    bool is_linux = false;
    std::optional<QPalette> light_palette;
    std::optional<QPalette> dark_palette;
    // Never deleted: the window lives until the process ends.
    MainWin* main_window = nullptr;
};
