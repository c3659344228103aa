/*
 * Supplies the texts of the sampling combo boxes and turns row counts into field text and back.
 * Counts are written with "," between groups of three and parsed by dropping those commas. Both
 * field functions build on parse_row_count: read_row_field leaves a valid text as typed, while
 * take_typed_rows rewrites it grouped.
 */
#include "peek_panel/sampling_settings.h"

#include <QComboBox>
#include <QLineEdit>

#include "glyph_store/glyph_store.h"

namespace sampling_vocabulary {

const QStringList& techniques() {
    static const QStringList list{QStringLiteral("Top"), QStringLiteral("Random"), QStringLiteral("Bottom"),
                                  QStringLiteral("All")};
    return list;
}

void fill_technique_combo(QComboBox* combo, const GlyphStore& icons) {
    // Random stands before Bottom on screen.
    combo->addItem(icons.sampling_top_icon, QStringLiteral("Top"));
    combo->addItem(icons.sampling_random_icon, QStringLiteral("Random"));
    combo->addItem(icons.sampling_bottom_icon, QStringLiteral("Bottom"));
    combo->addItem(icons.sampling_all_icon, QStringLiteral("All"));
    combo->setCurrentIndex(0);
}

void fill_engine_combo(QComboBox* combo) {
    using halvoracore::HLVEng;
    const std::pair<const char*, HLVEng> items[] = {
        {"Pandas", HLVEng::PANDAS},      {"DASK", HLVEng::DASK}, {"RAPIDS", HLVEng::RAPIDS},
        {"RAPIDS+DASK", HLVEng::RAPIDS_MULTI}, {"Spark", HLVEng::SPARK}};
    // The engine travels as an int in the item data, so an item can be found by engine with
    // findData, whatever its text.
    for (const auto& [text, eng] : items) combo->addItem(QString::fromLatin1(text), int(eng));
    combo->setCurrentIndex(0);
}

QString group_with_commas(qint64 value) {
    QString digits = QString::number(value < 0 ? -value : value);
    // Working from the right keeps the remaining positions valid: 1234567 becomes 1234,567 at 4,
    // then 1,234,567 at 1; 123 starts at 0 and gets no comma.
    for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return value < 0 ? QStringLiteral("-") + digits : digits;
}

std::optional<qint64> parse_row_count(QString text, const QString& extra_separator) {
    text.remove(QLatin1Char(','));
    if (!extra_separator.isEmpty()) text.remove(extra_separator);
    if (text.isEmpty()) return std::nullopt;
    // Checked by hand because toLongLong would also take a sign or surrounding blanks, as in "-5"
    // or " 500".
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // A count too large for 64 bits reads like any other non-count.
    if (!ok) return std::nullopt;
    return value;
}

qint64 read_row_field(QLineEdit* field, const QString& extra_separator) {
    const std::optional<qint64> value = parse_row_count(field->text(), extra_separator);
    if (!value) field->setText(QString());
    return value.value_or(0);
}

std::optional<qint64> take_typed_rows(QLineEdit* field, const QString& extra_separator) {
    const std::optional<qint64> count = parse_row_count(field->text(), extra_separator);
    if (!count) {
        field->setText(QString());
        return std::nullopt;
    }
    const QString grouped = group_with_commas(*count);
    // A text already grouped is not set again, since setText would move the cursor to the end and
    // clear the undo history.
    if (field->text() != grouped) field->setText(grouped);
    return count;
}

}  // namespace sampling_vocabulary
