/*
 * Holds the calculations and texts behind the model dialogs as free functions that keep no state
 * between calls. One group proposes names and types and words the results and version labels. The
 * other matches model features to worksheet columns in two stages: feature_similarity fills a
 * row-major score matrix, and greedy_feature_match picks pairs from it. Both stages use the limit
 * 0.6 and the same cell order, so a change to either must be made in both.
 */
#include "model_forms/model_form_rules.h"

#include <QDate>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTime>
#include <algorithm>

#include "halvoracore/base/err.h"
#include "shared/number_format_util.h"
#include "shared/text_util.h"

using namespace halvoracore;

namespace model_rules {

// Tab "sales_data" and target "unit_PRICE" give "Sales Data Unit Price". Runs of blanks shrink to
// one, and the rest of each word is lower-cased, so "GDP" becomes "Gdp".
QString prediction_name(const QString& tab_name, const QString& target) {
    QString joined = tab_name + QLatin1Char(' ') + target;
    joined.replace(QLatin1Char('_'), QLatin1Char(' '));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    QStringList words = joined.split(blanks, Qt::SkipEmptyParts);
    for (QString& w : words) w = w.left(1).toUpper() + w.mid(1).toLower();
    return words.join(QLatin1Char(' '));
}

QString modelling_type(const QString& dtype_text, const std::function<qint64()>& unique_count, qint64 row_count) {
    const QString classification = QStringLiteral("Classification");
    const QString regression = QStringLiteral("Regression");
    if (dtype_text.startsWith(QLatin1String("object")) || dtype_text.startsWith(QLatin1String("bool")))
        return classification;
    if (dtype_text.startsWith(QLatin1String("float"))) return regression;
    // Reached by types such as integers, where few distinct values suggest classes. With 100 rows,
    // 79 distinct values give Classification and 80 give Regression, as the comparison is strict.
    // With no rows, 0 < 0 fails and the answer is Regression.
    return double(unique_count()) < double(row_count) * 0.8 ? classification : regression;
}

QString build_duration_line(const QString& model_name, qint64 total_seconds) {
    const qint64 seconds = total_seconds % 60;
    const qint64 minutes = (total_seconds / 60) % 60;
    const qint64 hours = total_seconds / 3600;
    QString line = model_name + QStringLiteral(" model build is completed in");
    // A part that is zero is left out, so 7205 seconds read "2 hours 5 seconds".
    if (hours > 0) line += QStringLiteral(" %1 hours").arg(hours);
    if (minutes > 0) line += QStringLiteral(" %1 minutes").arg(minutes);
    if (seconds > 0) line += QStringLiteral(" %1 seconds").arg(seconds);
    return line + QLatin1Char('.');
}

namespace {

// Python's round(x, 2) on the value as printed: two decimals, half to even
// in the binary value, as printf does.
double round2(double v) { return QString::number(v, 'f', 2).toDouble(); }

}  // namespace

ScoreReport score_report(const QString& problem_type, std::optional<double> score,
                         std::optional<double> excel_score, const NumberFormatUtil& fmt) {
    ScoreReport out;
    const QString type = problem_type.toUpper();
    const bool classification = type == QLatin1String("CLASSIFICATION");
    if (classification) {
        // Accuracy arrives as a fraction and is shown as a percentage: 0.87654 becomes 87.65. The
        // error of a regression model is not scaled.
        if (score) score = round2(*score * 100);
        if (excel_score) excel_score = round2(*excel_score * 100);
    }
    // From here on an empty text stands for a missing score. The branches below pick the sentence
    // by which of the two texts is filled, and with neither the summary stays empty.
    const QString full = score ? fmt.format_float(*score) : QString();
    const QString excel = excel_score ? fmt.format_float(*excel_score) : QString();
    // Set before the problem type is looked at, so it also holds for a type that gets no texts
    // below.
    out.has_excel_score = !excel.isEmpty();
    if (classification) {
        out.help_caption = QStringLiteral("What is Accuracy%?");
        if (!full.isEmpty() && !excel.isEmpty())
            out.summary = QStringLiteral("<b>Accuracy</b> of the full fledged model is <b>") + full +
                          QStringLiteral("%</b>, and the accuracy of the Excel model is <b>") + excel +
                          QStringLiteral("%</b>.");
        else if (!full.isEmpty())
            out.summary = QStringLiteral("<b>Accuracy</b> of the model is <b>") + full + QStringLiteral("%</b>.");
        else if (!excel.isEmpty())
            out.summary = QStringLiteral("<b>Accuracy</b> of the Excel model is <b>") + excel + QStringLiteral("%</b>.");
        out.help_text = QStringLiteral(
            "Classification Accuracy % in plain English: \n\nLet's say you make predictions today and save the "
            "results. \nAfter the real event happens, you compare the actual classes and the predicted ones. Your "
            "model estimates that 'accuracy %' times out of 100, you prediction will be correct.\n\nHigh Accuracy % "
            "= better classification model.");
    } else if (type == QLatin1String("REGRESSION")) {
        out.help_caption = QStringLiteral("What is MAE?");
        if (!full.isEmpty() && !excel.isEmpty())
            out.summary = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the full fledged model is <b>") + full +
                          QStringLiteral("</b>, and the MAE for the Excel model is <b>") + excel +
                          QStringLiteral("</b>.");
        else if (!full.isEmpty())
            out.summary =
                QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the model is <b>") + full + QStringLiteral("</b>.");
        else if (!excel.isEmpty())
            out.summary = QStringLiteral("Mean Absolute Error (<b>MAE</b>) of the Excel model is <b>") + excel +
                          QStringLiteral("</b>.");
        out.help_text = QStringLiteral(
            "Regression MAE in plain English: \n\nLet's say you make several predictions today and save the "
            "results. \nAfter the real event happens, you compare the actual and the predicted values to get the "
            "errors (always as a positive value) in your prediction. Then you calculate the 'average' of these "
            "errors, which will give you the MAE.\n\nLow MAE = better regression model.");
    }
    return out;
}

QString version_label(std::optional<qint64> version, std::optional<qint64> timestamp_ms, const QDateTime& now,
                      QString* built_so_far) {
    QString label;
    // Written in stages, so that a caller who catches the exception still has the part finished by
    // then.
    if (built_so_far) *built_so_far = label;
    if (version && *version != 0) label = QLatin1Char(' ') + QString::number(*version) + QStringLiteral("  ");
    if (built_so_far) *built_so_far = label;
    // Zero counts as no timestamp, just as a version of 0 counts as no version.
    if (!timestamp_ms || *timestamp_ms == 0) return label;
    // The decimal text split after its tenth character: whole seconds, then
    // the fraction of a second.
    const QString digits = QString::number(*timestamp_ms);
    bool ok = false;
    // 1650000000123 splits into 1650000000 seconds and the fraction "123", which adds 123
    // milliseconds. A number of ten digits or fewer has no fraction and is taken as whole seconds.
    const qint64 secs = digits.left(10).toLongLong(&ok);
    if (!ok) throw ValueError(QStringLiteral("Not a timestamp: ") + digits);
    const QString fraction = digits.mid(10);
    qint64 msecs = secs * 1000;
    if (!fraction.isEmpty()) {
        const double f = (QStringLiteral("0.") + fraction).toDouble(&ok);
        if (!ok) throw ValueError(QStringLiteral("Not a timestamp: ") + digits);
        msecs += qint64(f * 1000);
    }
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime);
    if (!when.isValid()) throw ValueError(QStringLiteral("Not a time: ") + digits);
    const QDateTime lower(QDate(2015, 1, 1), QTime(0, 0), Qt::LocalTime);
    // A readable time outside the range is no error: the label simply keeps its version part.
    if (when < lower || when > now) return label;
    // The default locale supplies the month name, so the label follows the language set for the
    // application.
    const QLocale locale;
    label += QStringLiteral("(%1 %2 %3 %4) ")
                 .arg(locale.monthName(when.date().month(), QLocale::ShortFormat))
                 .arg(when.date().day(), 2, 10, QLatin1Char('0'))
                 .arg(when.date().year(), 4, 10, QLatin1Char('0'))
                 .arg(when.time().toString(QStringLiteral("HH:mm")));
    if (built_so_far) *built_so_far = label;
    return label;
}

QSize predict_dialog_size(std::optional<int> shown_feature_count) {
    if (!shown_feature_count) return QSize(600, 180);
    // Three features give a height of 370, and ten or more give 580.
    return QSize(600, 280 + 30 * std::min(*shown_feature_count, 10));
}

namespace {

// The text's code points, sorted: two of these give the count of characters
// the texts share, an upper bound of the characters in any matching blocks.
std::vector<uint> sorted_code_points(const QString& text) {
    // Whole code points are counted, so a character outside the basic plane is one character and
    // not two surrogates.
    const QVector<uint> cps = text.toUcs4();
    std::vector<uint> out(cps.begin(), cps.end());
    std::sort(out.begin(), out.end());
    return out;
}

// Walks both sorted lists together and counts repeats as often as both have them: "aab" and "abb"
// share 2. Unsorted input would give a wrong count.
int shared_count(const std::vector<uint>& a, const std::vector<uint>& b) {
    int n = 0;
    auto i = a.begin(), j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            ++n;
            ++i;
            ++j;
        }
    }
    return n;
}

}  // namespace

std::vector<double> feature_similarity(const QStringList& features, const QStringList& columns) {
    const int f_count = features.size(), c_count = columns.size();
    std::vector<double> out(std::size_t(f_count) * std::size_t(c_count), 0.0);
    QStringList cols_lower;
    std::vector<std::vector<uint>> col_chars;
    cols_lower.reserve(c_count);
    col_chars.reserve(std::size_t(c_count));
    for (const QString& c : columns) {
        // Lower-cased and sorted once per column here, instead of again for each feature in the
        // loop below.
        cols_lower << c.toLower();
        col_chars.push_back(sorted_code_points(cols_lower.back()));
    }
    for (int i = 0; i < f_count; ++i) {
        const QString key = features.at(i).toLower();
        const std::vector<uint> key_chars = sorted_code_points(key);
        const double kl = double(key_chars.size());
        for (int j = 0; j < c_count; ++j) {
            const std::vector<uint>& cc = col_chars[std::size_t(j)];
            // Bounds in the ratio's own arithmetic, so a pair at exactly 0.6 is kept.
            const double total = kl + double(cc.size());
            // The cheap test on lengths comes first: 3 against 10 characters can reach at most
            // 6/13, about 0.46. The check on total keeps two empty names from a division by zero
            // and passes them on to the scoring.
            if (total > 0 && 2.0 * std::min(kl, double(cc.size())) / total < 0.6) continue;
            // "price" and "cost" pass the length test with 8/9 but share only the "c", which
            // allows 2/9, so they are not scored.
            if (total > 0 && 2.0 * double(shared_count(key_chars, cc)) / total < 0.6) continue;
            out[std::size_t(i) * std::size_t(c_count) + std::size_t(j)] =
                TextUtil::fuzzy_search(key, cols_lower.at(j));
        }
    }
    return out;
}

std::vector<std::pair<int, int>> greedy_feature_match(const std::vector<double>& similarity, int feature_count,
                                                     int column_count) {
    std::vector<std::pair<int, int>> taken;
    if (feature_count <= 0 || column_count <= 0) return taken;
    // Only cells that can be taken at all; a stable sort keeps the row-major
    // order among equals, which is the tie rule of a scan for the strict
    // maximum. One pass of that scan is one entry here.
    struct Cell {
        double s;
        int index;
    };
    std::vector<Cell> cells;
    const int n = feature_count * column_count;
    cells.reserve(std::size_t(std::min<int>(n, int(similarity.size()))));
    // The second condition stops at the end of a matrix shorter than n, whose absent cells then
    // count as no match.
    for (int i = 0; i < n && i < int(similarity.size()); ++i)
        if (similarity[std::size_t(i)] >= 0.6) cells.push_back({similarity[std::size_t(i)], i});
    std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) { return a.s > b.s; });

    std::vector<char> feature_done(std::size_t(feature_count), 0), column_done(std::size_t(column_count), 0);
    int features_left = feature_count, columns_left = column_count, passes = 0;
    // For two features and two columns with scores 0.9, 0.95, 0.7, 0.8, the cell 0.95 is taken
    // first as (0, 1). The cells 0.9 and 0.8 then fall out because their feature or column is
    // used, and 0.7 is taken as (1, 0).
    for (const Cell& cell : cells) {
        // Undoes the row-major index: with 4 columns, index 6 is feature 1, column 2.
        const int f = cell.index / column_count, c = cell.index % column_count;
        if (!feature_done[std::size_t(f)] && !column_done[std::size_t(c)]) {
            feature_done[std::size_t(f)] = column_done[std::size_t(c)] = 1;
            --features_left;
            --columns_left;
            taken.emplace_back(f, c);
        }
        if (features_left == 0 || columns_left == 0) break;
        // Rejected cells count as well. The test follows the handling of the cell, so the 10,001st
        // is still considered before the loop ends.
        if (++passes > 10000) break;
    }
    return taken;
}

}  // namespace model_rules
