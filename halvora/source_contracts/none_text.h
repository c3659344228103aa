#pragma once
#include <QString>

// A missing text as the node's answers print it.
inline QString none_text(const QString& s) { return s.isNull() ? QStringLiteral("None") : s; }
