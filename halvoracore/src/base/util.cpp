/*
 * Answers questions about the platform, paths, sizes, checksums and percentages. The classes keep
 * no state between calls, so the order of calls does not matter. Folder containment is judged by
 * whole path components after links are resolved, and node paths by their UTF-8 bytes, which are
 * what the limits count. The path checks report through the return value: false, an empty string
 * or a sentence to show.
 */
#include "halvoracore/base/util.h"

#include <zlib.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QtGlobal>

namespace halvoracore {

// Settled at compile time by Qt's platform macros, so within one build the three platform checks
// are constants, and at most one of them is true.
bool OSHelper::is_windows() {
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

bool OSHelper::is_mac() {
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

bool OSHelper::is_linux() {
#ifdef Q_OS_LINUX
    return true;
#else
    return false;
#endif
}

// The first variable that is set and not empty wins. The result is empty when none is, so callers
// must cope with a nameless user.
QString OSHelper::get_current_user_name() {
    QString name = qEnvironmentVariable("USER");
    if (name.isEmpty()) name = qEnvironmentVariable("USERNAME");
    if (name.isEmpty()) name = qEnvironmentVariable("LOGNAME");
    return name;
}

// True means the helper program was started, not that the file was shown. The path is made
// absolute first, so the helper does not depend on a working directory.
bool OSHelper::open_file(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists()) return false;
    const QString abs = info.absoluteFilePath();
    if (is_windows()) return QProcess::startDetached(QStringLiteral("explorer"), {QDir::toNativeSeparators(abs)});
    if (is_mac()) return QProcess::startDetached(QStringLiteral("open"), {abs});
    return QProcess::startDetached(QStringLiteral("xdg-open"), {abs});
}

QString FilePathUtil::get_extension(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf('.');
    // A leading dot marks a hidden name and a trailing dot has nothing after it, so ".profile" and
    // "name." both give nothing. "a.tar.gz" gives ".gz", dot included.
    if (dot <= 0 || dot == name.size() - 1) return QString();
    return name.mid(dot);
}

namespace {
// Absolute and clean; the longest existing prefix has its links resolved.
// The path's parts with "..", and the links of the parts that exist,
// resolved. Parts that do not exist yet are taken as written below their
// nearest existing parent. Nothing for a path through a dangling link: what
// is made through it lands wherever the link points.
std::optional<QStringList> resolved_parts(const QString& path) {
    QString abs = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString head = abs, tail;
    // Walks up until something exists, moving each missing part to the tail. With only /a/b
    // present, /a/b/new/x.txt ends as head "/a/b" and tail "/new/x.txt".
    while (!head.isEmpty() && !QFileInfo::exists(head)) {
        // exists() follows links, so a dangling link looks missing here and must be told apart
        // before it is taken for a plain name.
        if (QFileInfo(head).isSymLink()) return std::nullopt;
        const int cut = head.lastIndexOf('/');
        if (cut < 0) break;
        tail = head.mid(cut) + tail;
        head = head.left(cut);
    }
    if (!head.isEmpty()) {
        const QString canon = QFileInfo(head).canonicalFilePath();
        if (canon.isEmpty()) return std::nullopt;
        abs = QDir::cleanPath(canon + tail);
    }
    QStringList parts = abs.split('/', Qt::SkipEmptyParts);
    if (OSHelper::is_windows())
        for (QString& p : parts) p = p.toLower();
    return parts;
}
}  // namespace

// Compares part by part, so /data/ab is not inside /data/a although the text begins alike. A
// folder counts as inside itself. A path that cannot be resolved counts as outside.
bool FilePathUtil::is_inside(const QString& path, const QString& folder) {
    if (path.isEmpty() || folder.isEmpty()) return false;
    const auto p = resolved_parts(path), f = resolved_parts(folder);
    if (!p || !f || p->size() < f->size()) return false;
    for (int i = 0; i < f->size(); ++i)
        if ((*p)[i] != (*f)[i]) return false;
    return true;
}

QString FilePathUtil::unfit_node_path(const QString& node_path) {
    // A name cut short or changed here would land on another file's path.
    const QString shown = node_path.size() > 120 ? node_path.left(120) + QStringLiteral("…") : node_path;
    if (node_path.contains(QChar(0)))
        return QStringLiteral("'%1' holds a NUL character, which no file name on the node can hold")
            .arg(QString(shown).replace(QChar(0), QStringLiteral("\\0")));
    // Must come before toUtf8(), which would replace the surrogate and so hide it.
    if (!node_path.isValidUtf16())
        return QStringLiteral("'%1' holds a lone surrogate, which is no character: no file name on the node can hold "
                              "it")
            .arg(shown);
    const QByteArray bytes = node_path.toUtf8();
    if (bytes.size() > 4095)
        return QStringLiteral("'%1' is %2 bytes long; a path on the node has at most 4,095").arg(shown).arg(bytes.size());
    for (const QByteArray& name : bytes.split('/'))
        if (name.size() > 255)
            return QStringLiteral("'%1' has a name of %2 bytes; a file name on the node has at most 255")
                .arg(shown)
                .arg(name.size());
    return QString();
}

// 1536 becomes "1.5 KB (1536 bytes)": one decimal below 10, none above. The early return for small
// sizes guarantees at least one division, so u is a valid index afterwards.
QString SizeText::describe(qint64 n) {
    if (n < 1024) return QStringLiteral("%1 bytes").arg(n);
    static const char* units[] = {"KB", "MB", "GB", "TB"};
    double v = double(n);
    int u = -1;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    return QStringLiteral("%1 %2 (%3 bytes)")
        .arg(QString::number(v, 'f', v < 10 ? 1 : 0), QLatin1String(units[u]))
        .arg(n);
}

// Large buffers are summed in up to eight parts at once: 20 MiB on eight cores gives five parts.
// With fewer than two parts, as when the core count is reported as 0, the calling thread does it
// all.
quint32 Crc32::of(const char* data, qint64 size) {
    constexpr qint64 kPart = 4 << 20;
    const auto sum = [](const char* p, qint64 n) {
        uLong c = crc32(0L, Z_NULL, 0);
        while (n > 0) {
            // zlib takes a 32-bit length, so longer buffers are fed in steps of 1 GiB.
            const uInt step = uInt(std::min<qint64>(n, 1 << 30));
            c = crc32(c, reinterpret_cast<const Bytef*>(p), step);
            p += step;
            n -= step;
        }
        return c;
    };
    const int parts = int(std::min<qint64>({size / kPart, qint64(std::thread::hardware_concurrency()), 8}));
    if (parts < 2) return quint32(sum(data, size));
    const qint64 len = size / parts;
    std::vector<uLong> sums(size_t(parts), 0);
    std::vector<std::thread> threads;
    for (int i = 1; i < parts; ++i)
        threads.emplace_back([&, i] { sums[size_t(i)] = sum(data + i * len, i + 1 == parts ? size - i * len : len); });
    sums[0] = sum(data, len);
    for (auto& t : threads) t.join();
    uLong c = sums[0];
    // Combining needs the parts in order and the length of the part being appended. The last part
    // is longer by the remainder of the division.
    for (int i = 1; i < parts; ++i) c = crc32_combine(c, sums[size_t(i)], z_off_t(i + 1 == parts ? size - i * len : len));
    return quint32(c);
}

double MathUtil::to_percentage(double value, double total) { return total == 0 ? 0 : value * 100.0 / total; }

double MathUtil::calculate_with_percentage(double total, double percentage) { return total / 100.0 * percentage; }

}  // namespace halvoracore
