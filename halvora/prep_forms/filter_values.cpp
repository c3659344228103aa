/*
 * Turns cell values and typed text into the parts of a filter expression: it sorts dtypes into
 * number, bool and quoted kinds, escapes and checks typed text, writes QVariants as text and
 * orders them. is_missing is the shared base: both value_text and value_less ask it first, so the
 * two agree on what counts as missing.
 */
#include "prep_forms/filter_values.h"

#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>
#include <cmath>

#include "halvoracore/worksheet/steps.h"
#include "shared/double_text.h"

namespace filter_values {

// Case is ignored, so Int64 and uint8 are numbers. What is neither numeric nor bool, such as
// datetime64[ns] or object, is quoted.
ValueKind kind_of_dtype(const QString& dtype) {
    const QString lower = dtype.toLower();
    static const QRegularExpression numeric(QStringLiteral("^(u?int|float)\\d*$"));
    if (numeric.match(lower).hasMatch()) return ValueKind::Number;
    if (lower.startsWith(QLatin1String("bool"))) return ValueKind::Bool;
    return ValueKind::Quoted;
}

QString quote(const QString& text) {
    QString body = text;
    // Backslashes go first; the other way round, the ones added before quotes would be doubled.
    // a'b becomes 'a\'b'.
    body.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    body.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + body + QLatin1Char('\'');
}

// Takes 12, -3.5, .5, 5. and 1e3, with blanks around them; nan, inf, hex and 1,000 fail.
bool reads_as_number(const QString& text) {
    static const QRegularExpression number(
        QStringLiteral("^\\s*[+-]?(\\d+(\\.\\d*)?|\\.\\d+)([eE][+-]?\\d+)?\\s*$"));
    return number.match(text).hasMatch();
}

bool is_number_list(const QString& text) {
    const QString t = text.trimmed();
    if (!t.startsWith(QLatin1Char('[')) || !t.endsWith(QLatin1Char(']'))) return false;
    const QString inner = t.mid(1, t.size() - 2);
    // [] passes as a list with no items, while [1,] fails on its empty second item.
    if (inner.trimmed().isEmpty()) return true;
    for (const QString& item : inner.split(QLatin1Char(',')))
        if (item.trimmed() != QLatin1String("BLANK") && !reads_as_number(item)) return false;
    return true;
}

bool is_missing(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return true;
    if (value.type() == QVariant::Double) return std::isnan(value.toDouble());
    if (value.type() == QVariant::DateTime) return !value.toDateTime().isValid();
    return false;
}

QString float_text(double d) {
    return DoubleText::shortest(d, DoubleText::Layout::PythonRepr, DoubleText::Whole::PointZero);
}

namespace {

// pandas' str() of a Timedelta: "1 days 02:00:00", "-1 days +23:59:59",
// a fraction only when there is one.
QString timedelta_text(qint64 ns) {
    const qint64 day = 86400LL * 1000000000LL;
    qint64 days = ns / day;
    qint64 rest = ns % day;
    // C++ division rounds toward zero, so a negative rest is moved into the day before: minus one
    // second gives 0 days and -1 s, then -1 days and 86399 s, written 23:59:59.
    if (rest < 0) {
        rest += day;
        --days;
    }
    const qint64 secs = rest / 1000000000LL, frac = rest % 1000000000LL;
    QString out = QStringLiteral("%1 days %2%3:%4:%5")
                      .arg(days)
                      .arg(days < 0 ? QStringLiteral("+") : QString())
                      .arg(secs / 3600, 2, 10, QLatin1Char('0'))
                      .arg((secs % 3600) / 60, 2, 10, QLatin1Char('0'))
                      .arg(secs % 60, 2, 10, QLatin1Char('0'));
    if (frac) {
        // Whole microseconds take six digits and finer values nine: half a second is .500000, one
        // nanosecond .000000001.
        if (frac % 1000 == 0) out += QStringLiteral(".%1").arg(frac / 1000, 6, 10, QLatin1Char('0'));
        else out += QStringLiteral(".%1").arg(frac, 9, 10, QLatin1Char('0'));
    }
    return out;
}

}  // namespace

QString iso_date_time(const QDateTime& dt) {
    QString s = dt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    if (dt.time().msec()) s += QStringLiteral(".%1000").arg(dt.time().msec(), 3, 10, QLatin1Char('0'));
    if (dt.timeSpec() == Qt::UTC) s += QStringLiteral("+00:00");
    else if (dt.timeSpec() == Qt::OffsetFromUTC) {
        const int off = dt.offsetFromUtc();
        // The sign is written separately, so the parts come from the absolute offset: -19800 s
        // gives -05:30. Local time gets no suffix.
        const int a = std::abs(off);
        s += QStringLiteral("%1%2:%3")
                 .arg(off < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                 .arg(a / 3600, 2, 10, QLatin1Char('0'))
                 .arg((a % 3600) / 60, 2, 10, QLatin1Char('0'));
    }
    return s;
}

QString value_text(const QVariant& value) {
    return value_text(value, QStringLiteral("Blank"), QStringLiteral("1"), QStringLiteral("0"));
}

QString value_text(const QVariant& value, const QString& missing, const QString& true_text,
                   const QString& false_text) {
    // Comes first, so that NaN is written as the missing text and not as a number.
    if (is_missing(value)) return missing;
    // Custom types have ids known only at run time and cannot be case labels below.
    if (value.userType() == qMetaTypeId<halvoracore::HLVTimestamp>())
        return value.value<halvoracore::HLVTimestamp>().to_string();
    if (value.userType() == qMetaTypeId<halvoracore::HLVTimedelta>())
        return timedelta_text(value.value<halvoracore::HLVTimedelta>().ns);
    switch (value.type()) {
        case QVariant::Bool:
            return value.toBool() ? true_text : false_text;
        case QVariant::Int:
        case QVariant::LongLong:
            return QString::number(value.toLongLong());
        case QVariant::UInt:
        case QVariant::ULongLong:
            return QString::number(value.toULongLong());
        case QVariant::Double:
            return float_text(value.toDouble());
        case QVariant::DateTime:
            return iso_date_time(value.toDateTime());
        case QVariant::Date:
            return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
        default:
            return value.toString();
    }
}

bool value_less(const QVariant& a, const QVariant& b) {
    // The core's order, with NaN and invalid date-times counted as missing.
    const bool ma = is_missing(a), mb = is_missing(b);
    // Missing values sort last. Two of them are equal, neither less than the other, as a sort
    // needs; comparing NaN directly would not give a consistent order.
    if (ma || mb) return !ma && mb;
    return halvoracore::unique_value_less(a, b);
}

}  // namespace filter_values
