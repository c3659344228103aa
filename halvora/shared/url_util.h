#pragma once
// Texts placed into URLs: every byte outside the unreserved set is
// percent-encoded as UTF-8, so names with spaces, "#", "?" or "%" reach the
// server as the names they are.
#include <QString>

class UrlUtil {
public:
    UrlUtil() = delete;

    // One URL component: "/" is encoded too.
    static QString encode_component(const QString& text);
    // A path: each segment encoded, the slashes between them kept (leading,
    // trailing and doubled ones included).
    static QString encode_path(const QString& path);
};
