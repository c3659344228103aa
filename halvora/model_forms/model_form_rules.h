#pragma once
// The model dialogs' rules that need no widget: the proposed model name and
// modelling type, the result dialog's texts, the search's version labels,
// the predict dialog's size and its greedy matching of features to columns.
#include <QDateTime>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class NumberFormatUtil;

namespace model_rules {

// Tab name and target joined, "_" as blanks, each word capitalised.
QString prediction_name(const QString& tab_name, const QString& target);

// "Classification" or "Regression" from the pandas type text; unique_count
// is asked only for types that the text alone does not settle.
QString modelling_type(const QString& dtype_text, const std::function<qint64()>& unique_count, qint64 row_count);

// A target candidate: every type but dates, times and time spans.
inline bool offered_as_target(const QString& dtype_text) { return !dtype_text.contains(QLatin1String("time")); }

// "<name> model build is completed in 1 hours 2 minutes 5 seconds."
QString build_duration_line(const QString& model_name, qint64 total_seconds);

struct ScoreReport {
    std::optional<QString> help_caption;  // none: the form's caption stays
    std::optional<QString> help_text;
    QString summary;                      // the rich-text second line
    bool has_excel_score = false;
};
ScoreReport score_report(const QString& problem_type, std::optional<double> score,
                         std::optional<double> excel_score, const NumberFormatUtil& fmt);

// " 3  (Apr 15 2022 05:20) ": the version, then the local time of a
// millisecond timestamp between 1 January 2015 and now. Throws when the
// timestamp cannot be read; built_so_far then holds the version part.
QString version_label(std::optional<qint64> version, std::optional<qint64> timestamp_ms, const QDateTime& now,
                      QString* built_so_far = nullptr);

// 600 x 180 without details; 280 + 30 per feature, up to 10, with them.
QSize predict_dialog_size(std::optional<int> shown_feature_count);

// TextUtil::fuzzy_search of each lower-cased feature against each lower-cased
// column, row-major. A pair whose characters alone keep it below 0.6 is not
// scored and reads 0: the matching never takes such a pair.
std::vector<double> feature_similarity(const QStringList& features, const QStringList& columns);

// The greedy assignment in falling similarity (row-major order breaks ties),
// each feature and column once, similarity at least 0.6, at most 10,001
// cells used. similarity is row-major, features x columns.
// Returns (feature, column) pairs in the order they were taken.
std::vector<std::pair<int, int>> greedy_feature_match(const std::vector<double>& similarity, int feature_count,
                                                     int column_count);

}  // namespace model_rules
