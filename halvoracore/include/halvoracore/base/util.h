#pragma once
// Small helpers: the operating system, file paths, percentages, timing.
#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

namespace halvoracore {

class OSHelper {
public:
    static bool is_windows();
    static bool is_mac();
    static bool is_linux();
    // The login name.
    static QString get_current_user_name();
    // Opens a local file with the desktop's default program. The path is
    // passed as one argument, never through a shell. False when nothing
    // could be started or the file does not exist.
    static bool open_file(const QString& path);
};

class FilePathUtil {
public:
    // ".csv" for "a/b.csv"; empty when the name has no extension.
    static QString get_extension(const QString& path);
    // True when path is folder itself or lies below it. Both are resolved
    // (absolute, "..", symbolic links of the parts that exist) and compared
    // part by part, so "/tmp/halvora_x" is not inside "/tmp/halvora".
    static bool is_inside(const QString& path, const QString& folder);
    // Why a node path ("/"-separated, on the node's Linux file system) names
    // no file there as written: a NUL, a lone surrogate, a name past 255
    // bytes or a path past 4,095. Empty when it can be held.
    static QString unfit_node_path(const QString& node_path);
};

class SizeText {
public:
    // A byte count for messages: "512 bytes", "2.0 KB (2048 bytes)",
    // "200 MB (209715200 bytes)": the exact count beside a rounded figure.
    static QString describe(qint64 byte_num);
};

class Crc32 {
public:
    // zlib's CRC-32 of the bytes; a large block is summed in parts on
    // several threads and the parts combined, so checking a frame of tens of
    // megabytes costs a few milliseconds.
    static quint32 of(const char* data, qint64 size);
    static quint32 of(const QByteArray& b) { return of(b.constData(), b.size()); }
};

class MathUtil {
public:
    // value as a percentage of total; 0 when total is 0.
    static double to_percentage(double value, double total);
    // percentage of total.
    static double calculate_with_percentage(double total, double percentage);
};

class HLVTimer {
public:
    HLVTimer() = default;
    void start() { timer_.start(); }
    // Milliseconds since start(); 0 before it.
    qint64 elapsed_ms() const { return timer_.isValid() ? timer_.elapsed() : 0; }
    double elapsed_sec() const { return elapsed_ms() / 1000.0; }

private:
    QElapsedTimer timer_;
};

}  // namespace halvoracore
