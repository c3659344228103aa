#pragma once
// One line on the process's standard output or standard error, flushed at once
// (start-up diagnostics go there, not to the log).
#include <QString>
#include <cstdio>

namespace launcher_console {

inline void line(std::FILE* stream, const QString& text) {
    const QByteArray bytes = (text + '\n').toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
inline void out(const QString& text) { line(stdout, text); }
inline void err(const QString& text) { line(stderr, text); }

}  // namespace launcher_console
