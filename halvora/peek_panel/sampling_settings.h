#pragma once
// How a source is read on a confirmed load: which rows, how many on the node
// and in the studio, and which engine. Plus the two lists that carry the
// vocabulary of sampling.
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "halvoracore/base/core_def.h"

class GlyphStore;
class QComboBox;
class QLineEdit;

class SamplingSettings {
public:
    // "Top", "Random", "Bottom" or "All", as the technique list shows it.
    std::optional<QString> sampling_technique;
    // Unset reads as the pandas engine.
    std::optional<halvoracore::HLVEng> engine;
    std::optional<qint64> sample_size_node;
    std::optional<qint64> sample_size_app;
};
using SamplingSettingsPtr = std::shared_ptr<SamplingSettings>;

namespace sampling_vocabulary {
// The technique texts in list order.
const QStringList& techniques();
// Fills a combo with the four techniques and their icons; "Top" is current.
void fill_technique_combo(QComboBox* combo, const GlyphStore& icons);
// Fills a combo with the five engines, each member as item data; "Pandas" is current.
void fill_engine_combo(QComboBox* combo);
// Digits grouped in threes with ",", whatever the locale.
QString group_with_commas(qint64 value);
// A row count in a field's text: every "," (and every extra_separator, when
// given) removed, then a non-empty run of decimal digits; none otherwise.
std::optional<qint64> parse_row_count(QString text, const QString& extra_separator = QString());
// The count of a row field; a field that holds no count is emptied and reads 0.
qint64 read_row_field(QLineEdit* field, const QString& extra_separator = QString());
// A typed row count: a field that holds no count is emptied (none); otherwise
// the count is written back grouped with "," and returned.
std::optional<qint64> take_typed_rows(QLineEdit* field, const QString& extra_separator = QString());
}  // namespace sampling_vocabulary
