#pragma once
// How values are written into a filter text and how column values read as
// texts. A value the filter language would read as something else (a bare
// word, a broken quote) never reaches the text: texts are quoted and escaped,
// numbers must read as numbers.
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>

namespace filter_values {

// The unique values of a column: (column name, most values wanted, receiver).
// The receiver may be called later, from the GUI thread, once.
using UniqueValueReceiver = std::function<void(const QVariantList&)>;
using UniqueValueProvider = std::function<void(const QString&, int, UniqueValueReceiver)>;

enum class ValueKind { Number, Bool, Quoted };
// By the pandas dtype text: ints, uints and floats are numbers, bools are
// bools, everything else (object, string, category, dates, durations) is text.
ValueKind kind_of_dtype(const QString& dtype);

// 'text' with \ and ' escaped.
QString quote(const QString& text);
// A number as the filter language writes one, sign allowed.
bool reads_as_number(const QString& text);
// "[a, b]" whose items are numbers or BLANK.
bool is_number_list(const QString& text);

// The text a value shows in a pick list; a missing value gives "Blank".
QString value_text(const QVariant& value);
// The same text with the caller's words for a missing value, true and
// false: numbers as Python's str() writes them, dates as filter texts carry
// them, durations as pandas writes them, any other value as Qt converts it.
QString value_text(const QVariant& value, const QString& missing, const QString& true_text,
                   const QString& false_text);
// Python's str() of a float: the shortest digits that read back (0.1,
// 1e-05, 1e+16, nan, inf).
QString float_text(double d);
bool is_missing(const QVariant& value);
// Total order over mixed values (the core's), missing values last.
bool value_less(const QVariant& a, const QVariant& b);
// A date and time in the one form filter texts carry.
QString iso_date_time(const QDateTime& dt);

}  // namespace filter_values
