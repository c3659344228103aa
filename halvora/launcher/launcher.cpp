/*
 * Brings the application up and runs it until its event loop ends. start() applies style and
 * names, detects the operating system, sets the theme, settles the credential store, and only then
 * builds and shows the main window. Questions to the system go through a DesktopQueries set that
 * can be replaced process-wide under a mutex; the functions at the top are the real answers. The
 * system flags set during detection later decide which window icon is used.
 */
#include "launcher/launcher.h"

#include <QApplication>
#include <QIcon>
#include <QMutex>
#include <QProcess>
#include <QSettings>
#include <QStyleFactory>

#include "halvoracore/base/err.h"
#include "halvoracore/pybridge/py.h"
#include "halvoracore/pybridge/py_runtime.h"
#include "halvoracore/settings/credential_store.h"
#include "launcher/console.h"
#include "main_frame/main_win.h"
#include "shared/app_def.h"

#ifdef Q_OS_WIN
#include <QLibrary>
#else
#include <sys/utsname.h>
#endif

namespace {

QMutex queries_mutex;
std::optional<DesktopQueries> queries_override;

QString system_os_name() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Darwin");
#else
    struct utsname u {};
    if (::uname(&u) != 0) throw halvoracore::RuntimeError("uname failed");
    return QString::fromLocal8Bit(u.sysname);
#endif
}

QByteArray system_run_command(const QString& program, const QStringList& args) {
    QProcess proc;
    // Keeps error output apart, so that callers parsing the result see standard output alone.
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.start(program, args, QIODevice::ReadOnly);
    // A limit of -1 means no timeout, so false here means the program did not start, for instance
    // because it doesn't exist.
    if (!proc.waitForStarted(-1))
        throw halvoracore::FileNotFoundError(QStringLiteral("Could not start %1: %2")
                                                 .arg(program, proc.errorString()));
    // Blocks until the program ends, however long that takes. The exit code is not examined: a
    // command that fails still returns whatever it printed.
    proc.waitForFinished(-1);
    proc.readAllStandardError();
    return proc.readAllStandardOutput();
}

QVariant system_read_user_registry(const QString& key, const QString& name) {
#ifdef Q_OS_WIN
    QSettings reg(QStringLiteral("HKEY_CURRENT_USER\\") + key, QSettings::NativeFormat);
    // value() would return an invalid QVariant for a missing entry; the check turns that into the
    // exception the interface promises.
    if (!reg.contains(name))
        throw halvoracore::FileNotFoundError(
            QStringLiteral("No registry value %1 under %2").arg(name, key));
    return reg.value(name);
#else
    Q_UNUSED(key);
    Q_UNUSED(name);
    throw halvoracore::RuntimeError(QStringLiteral("This system has no Windows registry"));
#endif
}

#ifdef Q_OS_WIN
// Groups the studio's windows under one taskbar entry; failures do not matter.
void set_app_user_model_id() {
    using SetId = long(__stdcall*)(const wchar_t*);
    auto fn = reinterpret_cast<SetId>(QLibrary::resolve(QStringLiteral("shell32"),
                                                        "SetCurrentProcessExplicitAppUserModelID"));
    if (fn) fn(L"halvora");
}
#endif

}  // namespace

DesktopQueries DesktopQueries::system() {
    return {system_os_name, system_run_command, system_read_user_registry};
}

// Returns a copy, so the lock is released before a query runs. A slow command doesn't block other
// callers, and a replacement made meanwhile doesn't affect it.
DesktopQueries Launcher::desktop_queries() {
    QMutexLocker lock(&queries_mutex);
    return queries_override ? *queries_override : DesktopQueries::system();
}

void Launcher::set_desktop_queries(DesktopQueries queries) {
    QMutexLocker lock(&queries_mutex);
    // Once set, the override stays engaged; passing DesktopQueries::system() brings back the real
    // answers.
    queries_override = std::move(queries);
}

Launcher::Launcher(QApplication* halvora_app) : app(halvora_app) {}

Launcher::~Launcher() = default;

// Blocks in the event loop until the application quits.
void Launcher::start() {
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setApplicationName(QStringLiteral("Halvora AI"));
    QApplication::setApplicationDisplayName(QStringLiteral("Halvora AI"));
    // Has to precede the icon choice below, which reads the flags set here.
    _detect_os();
    light_palette.reset();
    dark_palette.reset();
    const bool is_dark_mode = _set_theme();
    // Where secrets are kept is decided before anything reads one (a bounded
    // wait); a credential file found beside a keyring moves into it now.
    halvoracore::CredentialStore::instance().in_keyring();
    main_window = new MainWin(this, is_dark_mode);
    // The Windows image is the default, which also suits _detect_os() falling back to is_windows
    // for an unknown system.
    QString icon_path = QStringLiteral(":/rc/img/halvora_app_win.png");
    if (is_mac)
        icon_path = QStringLiteral(":/rc/img/halvora_app.png");
    else if (is_linux)
        icon_path = QStringLiteral(":/rc/img/halvora.png");
    QApplication::setWindowIcon(QIcon(icon_path));
    main_window->show();
    if (AppDef::TRACE_MEMORY) {
        launcher_console::out(QStringLiteral("Starting memory trace"));
        namespace py = halvoracore::py;
        // The surrounding block ends before exec(), so the interpreter lock is released there.
        // Held through the event loop, it would keep other threads out of Python.
        halvoracore::Gil gil;
        py::module_::import("tracemalloc").attr("start")();
    }
    // The loop's exit code is not handed on.
    app->exec();
}

// Compares the lower-cased start of the name, so "Linux" sets is_linux. An unrecognised name such
// as "FreeBSD", or a query that throws, falls back to is_windows. Flags are only set and never
// cleared, so a single flag holds only for one call on a new Launcher.
void Launcher::_detect_os() {
    try {
        const QString name = desktop_queries().os_name().toLower();
        if (name.startsWith(QLatin1String("windows"))) {
            is_windows = true;
#ifdef Q_OS_WIN
            // Without its own handler, a failure here would reach the outer one and be printed as
            // a failed system detection.
            try {
                set_app_user_model_id();
            } catch (...) {
            }
#endif
        } else if (name.startsWith(QLatin1String("darwin"))) {
            is_mac = true;
        } else if (name.startsWith(QLatin1String("linux"))) {
            is_linux = true;
        } else {
            is_windows = true;
        }
    } catch (...) {
        launcher_console::out(QStringLiteral("Could not detect OS.  ") +
                              halvoracore::Err::describe_current().text);
        is_windows = true;
    }
}

bool Launcher::is_frozen() {
    // The interpreter lock can only be taken while an interpreter is running, so this test comes
    // first.
    if (!halvoracore::PyRuntime::is_running()) return false;
    namespace py = halvoracore::py;
    halvoracore::Gil gil;
    // An ordinary interpreter has no sys.frozen attribute; the default turns its absence into
    // false instead of a Python exception.
    return py::bool_(py::getattr(py::module_::import("sys"), "frozen", py::bool_(false)));
}
