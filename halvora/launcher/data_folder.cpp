// The data folder ~/halvora and its sample files, unpacked from
// supporting_files.zip beside the launcher library.
#include <dlfcn.h>
#include <zip.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include "halvoracore/base/err.h"
#include "launcher/console.h"
#include "launcher/launcher.h"

namespace {

const QString kArchiveName = QStringLiteral("supporting_files.zip");
const QString kTopFolder = QStringLiteral("supporting_files/");

// Guards dir_override, which is read and replaced through static functions that may be called from
// different threads.
QMutex dir_mutex;
QString dir_override;

// dladdr() finds the loaded module that contains the given function's address, so this yields the
// folder of the library holding this code, not of the executable that loaded it.
QString library_dir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&Launcher::verify_create_folders), &info) == 0 ||
        !info.dli_fname)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
}

// Member names come from a file that anyone may have replaced: a name that
// would land outside the data folder is refused.
void check_inside(const QString& shortened) {
    // Covers "/x", "\x" and drive forms such as "C:x". The size test keeps at(1) within range.
    const bool absolute = shortened.startsWith('/') || shortened.startsWith('\\') ||
                          (shortened.size() > 1 && shortened.at(1) == ':');
    if (absolute)
        throw halvoracore::ValueError(QStringLiteral("absolute member name refused"));
    // Backslashes are folded first, so "a\..\b" is split like "a/../b". Whole parts are compared,
    // which lets a name such as "a..b" through.
    const QStringList parts = QString(shortened).replace('\\', '/').split('/');
    if (parts.contains(QStringLiteral("..")))
        throw halvoracore::ValueError(QStringLiteral("member name leaves the data folder"));
}

struct ZipFileCloser {
    zip_file_t* f;
    ~ZipFileCloser() {
        if (f) zip_fclose(f);
    }
};

// Writes one member below app_path, replacing a file already there. For example,
// "supporting_files/samples/a.txt" is shortened to "samples/a.txt" and lands in app_path/samples.
// Failures are thrown for the caller's loop to report.
void extract_member(zip_t* archive, zip_uint64_t index, const QString& name, const QString& app_path) {
    const QString base = name.section('/', -1);
    if (base.isEmpty()) return;  // a folder entry
    QString shortened = name;
    const int top = shortened.indexOf(kTopFolder);
    if (top >= 0) shortened.remove(top, kTopFolder.size());
    // Must follow the shortening, since cutting text out can create a parent step:
    // ".supporting_files/./x" becomes "../x".
    check_inside(shortened);

    const int slash = shortened.lastIndexOf('/');
    const QString folder = slash >= 0 ? app_path + '/' + shortened.left(slash) : app_path;
    if (!QFileInfo::exists(folder) && !QDir().mkpath(folder))
        throw halvoracore::RuntimeError(QStringLiteral("Could not create folder %1").arg(folder));

    ZipFileCloser member{zip_fopen_index(archive, index, 0)};
    if (!member.f)
        throw halvoracore::RuntimeError(QString::fromUtf8(zip_strerror(archive)));
    QFile out(folder + '/' + base);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw halvoracore::RuntimeError(out.errorString());
    char buf[64 * 1024];
    for (;;) {
        // A negative count is a read or decompression error and zero is the end of the member. The
        // fixed buffer keeps memory use independent of the member's size.
        const zip_int64_t n = zip_fread(member.f, buf, sizeof buf);
        if (n < 0) throw halvoracore::RuntimeError(QString::fromUtf8(zip_file_strerror(member.f)));
        if (n == 0) break;
        if (out.write(buf, n) != n) throw halvoracore::RuntimeError(out.errorString());
    }
}

}  // namespace

QString Launcher::supporting_files_dir() {
    QMutexLocker lock(&dir_mutex);
    return dir_override.isEmpty() ? library_dir() : dir_override;
}

void Launcher::set_supporting_files_dir(const QString& dir) {
    QMutexLocker lock(&dir_mutex);
    dir_override = dir;
}

// Failures have three weights: a missing archive is only reported, an archive that cannot be
// opened throws, and a member that cannot be extracted is reported while the rest continue.
void Launcher::unpack_supporting_files(const QString& app_path) {
    const QString archive_path = supporting_files_dir() + '/' + kArchiveName;
    if (!QFileInfo::exists(archive_path)) {
        launcher_console::err(QStringLiteral("Could not locate supporting_files.zip in library dir"));
        return;
    }
    int code = 0;
    zip_t* archive = zip_open(QFile::encodeName(archive_path).constData(), ZIP_RDONLY, &code);
    if (!archive) {
        zip_error_t err;
        zip_error_init_with_code(&err, code);
        // The text belongs to err, so it is copied into a QString before zip_error_fini() releases
        // it.
        const QString why = QString::fromUtf8(zip_error_strerror(&err));
        zip_error_fini(&err);
        throw halvoracore::RuntimeError(QStringLiteral("Could not open %1: %2").arg(archive_path, why));
    }
    struct Closer {
        zip_t* a;
        // Closes the archive without writing anything back, on normal return and on a throw alike.
        ~Closer() { zip_discard(a); }
    } closer{archive};

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        // A member whose name cannot be read gets an empty name, which extract_member() passes
        // over like a folder entry.
        const QString name = raw ? QString::fromUtf8(raw) : QString();
        if (name.contains(QLatin1String("__MACOSX")) ||
            name.contains(QLatin1String(".DS_Store"), Qt::CaseInsensitive))
            continue;
        try {
            extract_member(archive, zip_uint64_t(i), name, app_path);
        } catch (...) {
            launcher_console::err(QStringLiteral("Could not extract %1 from supporting_files.zip. %2")
                                      .arg(name, halvoracore::Err::describe_current().text));
        }
    }
}

void Launcher::verify_create_folders() {
    const QString app_path = QDir::homePath() + QStringLiteral("/halvora");
    if (!QFileInfo::exists(app_path) && !QDir().mkpath(app_path))
        throw halvoracore::RuntimeError(QStringLiteral("Could not create the data folder %1").arg(app_path));
    // The samples folder serves as the marker for a finished set-up. While it exists nothing is
    // unpacked, even if other files are gone; once it is removed, the next call extracts the whole
    // archive again over what is there.
    if (!QFileInfo::exists(app_path + QStringLiteral("/samples"))) unpack_supporting_files(app_path);
}
