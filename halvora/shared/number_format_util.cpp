/*
 * Turns numbers into display text in stages. The constructor reads the separators and fills one
 * template per size band; format_float picks a band, apply writes the digits, group3 puts in
 * commas and localise swaps in the locale's characters. Integers skip the bands and go through
 * format_digits.
 */
#include "shared/number_format_util.h"

#include <charconv>
#include <clocale>
#include <cmath>

namespace {

// One character as the locale gives it, or empty when it is not exactly one.
QString single_char(const char* raw) {
    if (!raw) return {};
    const QString s = QString::fromLocal8Bit(raw);
    // Counts code points, not QChars, so a character stored as a surrogate pair still passes as
    // one.
    return s.toUcs4().size() == 1 ? s : QString();
}

// "1234567.5" -> "1,234,567.5"; a leading sign and the fraction stay as they are.
QByteArray group3(const QByteArray& text) {
    int start = (text.startsWith('-') || text.startsWith('+')) ? 1 : 0;
    int end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const int n = end - start;
    if (n <= 3) return text;
    QByteArray out = text.left(start);
    for (int i = 0; i < n; ++i) {
        // A comma goes in wherever a multiple of three digits remains: with n = 7, before i = 1
        // and i = 4, giving 1,234,567.
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += text[start + i];
    }
    out += text.mid(end);
    return out;
}

}  // namespace

NumberFormatUtil::NumberFormatUtil(bool use_less_space, bool use_thousand_separator) {
    try {
        if (const std::lconv* lc = std::localeconv()) {
            const QString dp = single_char(lc->decimal_point);
            // An empty decimal point keeps the default "."; an empty thousands separator is
            // accepted and turns grouping off below.
            if (!dp.isEmpty()) decimal_point_ = dp;
            thousands_sep_ = single_char(lc->thousands_sep);
        }
    } catch (...) {
        // keep what was read so far
    }
    // Has to come before group is computed, because an empty separator is what switches grouping
    // off.
    if (!use_thousand_separator) thousands_sep_.clear();

    const bool group = !thousands_sep_.isEmpty();
    int_formatter_ = {-1, group};
    use_less_space_ = use_less_space;
    if (use_less_space) {
        float_formatter_up_to_001_ = {4, false};
        float_formatter_up_to_1_ = {3, false};
        // Bands below 1000 are never grouped, so 999.9996, which rounds up to 1000.00, shows as
        // "1000" with no separator.
        float_formatter_up_to_1k_ = {2, false};
        float_formatter_up_to_10k_ = {1, group};
        float_formatter_up_to_100k_ = {1, group};
        float_formatter_up_to_10m_ = {1, group};
        float_formatter_above_10m_ = {1, group};
    } else {
        float_formatter_up_to_001_ = {5, false};
        float_formatter_up_to_1_ = {4, false};
        float_formatter_up_to_1k_ = {3, false};
        // One decimal more than the band below it: 1234.56789 gives 1,234.5679.
        float_formatter_up_to_10k_ = {4, group};
        float_formatter_up_to_100k_ = {3, group};
        float_formatter_up_to_10m_ = {2, group};
        float_formatter_above_10m_ = {1, group};
    }
}

// The text is built with "." and "," and only then given the locale's
// characters, so a decimal comma (or a "." separator) never garbles it.
QString NumberFormatUtil::localise(const QByteArray& text) const {
    QString out;
    out.reserve(text.size());
    for (char c : text) {
        // Both characters are swapped in a single pass. Two replacements in turn would change a
        // "," just written for "." a second time.
        if (c == '.')
            out += decimal_point_;
        else if (c == ',')
            out += thousands_sep_;
        else
            out += QLatin1Char(c);
    }
    return out;
}

QString NumberFormatUtil::apply(const Template& t, double value) const {
    QByteArray text;
    // NaN and infinity are written by hand, so a NaN never shows a sign and group3 sees only
    // digits.
    if (std::isnan(value)) {
        text = "nan";
    } else if (std::isinf(value)) {
        text = value < 0 ? "-inf" : "inf";
    } else {
        // to_chars rounds the exact binary value, ties to even, whatever the
        // C locale says.
        char buf[400];
        // The largest double has 309 integer digits, so with sign, point and five decimals it
        // still fits the buffer, and r.ec needs no test.
        auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, t.decimals);
        text = QByteArray(buf, int(r.ptr - buf));
        if (t.grouped) text = group3(text);
    }
    return localise(text);
}

QString NumberFormatUtil::format_float(double value) const {
    const Template* t = &float_formatter_above_10m_;
    // The comparison is signed, so every negative value lands in this first band: -1234.5 gives
    // "-1234.5", ungrouped. NaN fails every test and keeps the last template, which apply ignores
    // for it.
    if (value < 0.01)
        t = &float_formatter_up_to_001_;
    else if (value < 1)
        t = &float_formatter_up_to_1_;
    else if (value < 1000)
        t = &float_formatter_up_to_1k_;
    else if (value < 10000)
        t = &float_formatter_up_to_10k_;
    else if (value < 100000)
        t = &float_formatter_up_to_100k_;
    else if (value < 9999999)
        t = &float_formatter_up_to_10m_;

    QString s = apply(*t, value);
    // Relies on each float template having at least one decimal: the point stops the stripping, so
    // "100.000" becomes "100." and then "100". With zero decimals, 100 would shrink to "1".
    int end = s.size();
    while (end > 0 && s[end - 1] == QLatin1Char('0')) --end;
    s.truncate(end);
    while (s.endsWith(decimal_point_)) s.chop(decimal_point_.size());
    return s;
}

QString NumberFormatUtil::format_digits(const QByteArray& digits, bool grouped) const {
    return localise(grouped ? group3(digits) : digits);
}

QString NumberFormatUtil::format_int(qint64 value) const {
    return format_digits(QByteArray::number(value), int_formatter_.grouped);
}

QString NumberFormatUtil::format_number(const QVariant& value) const {
    switch (int(value.userType())) {
    case QMetaType::Double:
    case QMetaType::Float:
        return format_float(value.toDouble());
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return format_int(value.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        // Unsigned 64-bit values are printed directly, because those above the qint64 maximum
        // would not survive format_int.
        return format_digits(QByteArray::number(value.toULongLong()), int_formatter_.grouped);
    case QMetaType::UnknownType:
        return QStringLiteral("None");
    default:
        return value.toString();
    }
}
