/*
 * Checks how the sampling dialog turns a file size, an estimated row count and a worst time per
 * megabyte into a recommended number of rows, a percentage and a sentence about the reading time.
 * The tests build the dialog around a tiny pandas frame, drive the row field, the percentage box
 * and the technique list, and read the other widgets back. Rows and percentage rewrite each other,
 * so several tests watch that a change on one side does not come back and overwrite what the user
 * typed. Ties in the expected numbers go to the even neighbour.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableView>
#include <memory>

#include "halvoracore/pybridge/py.h"
#include "prep_forms/sampling_dialog.h"
#include "shared/text_util.h"
#include "ui_samplingdialog.h"

using halvoracore::DataFrameHandle;
namespace py = pybind11;

namespace {

constexpr qint64 MB = 1048576;

DataFrameHandle preview_frame() {
    // The lock is declared first and so released last, after scope and df have dropped their
    // Python references, which must not happen without it.
    halvoracore::Gil gil;
    py::dict scope;
    py::exec("import pandas as pd", scope);
    py::object df = py::eval("pd.DataFrame({'a': [1, 2, 3], 'b': ['x', 'y', 'z']})", scope);
    return DataFrameHandle::from_borrowed(df.ptr());
}

// The double is in seconds per megabyte, so 100 MB at 0.02 take 2 seconds. The returned pointer
// owns the dialog and deletes it with the test's scope.
std::unique_ptr<SamplingDialog> make(qint64 file_size, qint64 rows, double worst) {
    return std::unique_ptr<SamplingDialog>(
        HLVDialog::create<SamplingDialog>(nullptr, nullptr, preview_frame(), file_size, rows, worst));
}

// The label is compared character by character, markup included. The arg call with several strings
// fills the markers in one pass, so a percent sign inside an inserted text is not taken for a
// marker.
QString summary(const QString& technique, const QString& size, int n, const QString& unit) {
    return QStringLiteral("<html><head/><body><p>Will read <span style=\" font-weight:600;\">%1 %2</span> in less "
                          "than <span style=\" font-weight:600;\">~%3 %4</span></p></body></html>")
        .arg(technique, size, QString::number(n), unit);
}

// Types text into the row field as the user would.
void type_rows(SamplingDialog* d, const QString& text) {
    // setText emits textChanged but not textEdited, which Qt keeps for edits by the user, so the
    // signal is emitted by hand once the field holds the new text.
    d->ui->readRowsLineEdit->setText(text);
    Q_EMIT d->ui->readRowsLineEdit->textEdited(text);
}

}  // namespace

// The first case takes 2 seconds in full, so half a second covers a quarter of it, 250,000 rows.
// Rounded to one digit that gives 200,000, and the percentage, 20, is taken from the rounded rows.
// In the last case 1,000 of 2,600 rows are 38.46 percent, shown as 38.
TEST(SamplingDialog, RecommendsWhatReadsInHalfASecond) {
    struct Case {
        qint64 bytes, rows;
        double worst;
        QString field;
        int pct;
    };
    const Case cases[] = {
        {100 * MB, 1000000, 0.02, "200,000", 20},       // 250,000 then one digit, a tie to even
        {2000 * MB, 20000000, 0.1, "50,000", 0},        // 49,999 by the double quotient
        {MB, 10, 1.0, "10", 100},                       // 5 rows round to 0, become 100, cut to the estimate
        {MB, 2600, 1.0, "1,000", 38},                   // about 1,300 rows, one digit
    };
    for (const Case& c : cases) {
        auto d = make(c.bytes, c.rows, c.worst);
        EXPECT_EQ(d->ui->readRowsLineEdit->text(), c.field) << c.bytes;
        EXPECT_EQ(d->ui->readPercentageSpinBox->value(), c.pct) << c.bytes;
        EXPECT_EQ(d->ui->samplingTechniqueComboBox->currentText(), "Top");
    }
    auto d = make(100 * MB, 1000000, 0.02);
    // 20 percent of 100 MB is 20 MB, which takes 0.4 seconds; the shown time does not go below 1.
    EXPECT_EQ(d->ui->summaryLabel->text(), summary("top", TextUtil::bytes_to_text(20 * MB, true), 1, "seconds"));
    EXPECT_TRUE(d->ui->fileSummaryLabel->text().contains(TextUtil::bytes_to_text(100 * MB)));
    EXPECT_TRUE(d->ui->fileSummaryLabel->text().contains(TextUtil::rows_to_text(1000000, true, true)));
    EXPECT_TRUE(d->ui->fileSummaryLabel->text().endsWith("</html> "));
    const QStringList items = [&] {
        QStringList out;
        for (int i = 0; i < d->ui->samplingTechniqueComboBox->count(); ++i)
            out << d->ui->samplingTechniqueComboBox->itemText(i);
        return out;
    }();
    EXPECT_EQ(items, QStringList({"Load All", "Top", "Random", "Bottom"}));
    EXPECT_EQ(d->ui->previewTableView->model()->rowCount(), 3);
    EXPECT_EQ(d->ui->previewTableView->verticalHeader()->defaultSectionSize(), 18);
    const QFontMetrics m(d->ui->readRowsLineEdit->font());
    // The width limit comes from the estimate and not from the recommended rows: it is that of
    // 45,000 with two more zeros behind it.
    EXPECT_EQ(make(100 * MB, 45000, 0.02)->ui->readRowsLineEdit->maximumWidth(), m.horizontalAdvance("45,00000"));
}

// The rows keep two leading digits: 10 percent of 1,234,567 is 123,456, shown as 120,000. Ties go
// to even, so 12,500 becomes 12,000 and 13,500 becomes 14,000. Rounding may pass the estimate, as
// 99,700 rows at 100 percent show 100,000.
TEST(SamplingDialog, PercentageRewritesTheRowsRoundedBySize) {
    struct Case {
        qint64 rows;
        int pct;
        QString field;
    };
    const Case cases[] = {{1234567, 10, "120,000"}, {125000, 10, "12,000"}, {135000, 10, "14,000"},
                          {50000, 7, "3,500"},      {99700, 100, "100,000"}, {99700, 0, "0"}};
    for (const Case& c : cases) {
        auto d = make(100 * MB, c.rows, 0.02);
        // QSpinBox reports a value only when it changes, so the box is first moved to another
        // number; otherwise a target it already held would leave the rows unwritten.
        d->ui->readPercentageSpinBox->setValue(c.pct == 0 ? 1 : 0);
        d->ui->readPercentageSpinBox->setValue(c.pct);
        EXPECT_EQ(d->ui->readRowsLineEdit->text(), c.field) << c.rows << " " << c.pct;
    }
}

// Of 200 rows, 3 are 1.5 percent and 5 are 2.5 percent, and both show 2. Commas and leading zeros
// are dropped before the number is grouped anew. A count above the estimate stays in the field
// while the percentage stops at 100. The new percentage must not write back: 12 percent of ten
// million would replace 1,234,567 by 1,200,000.
TEST(SamplingDialog, TypedRowsSetThePercentageAndStayAsTyped) {
    struct Case {
        qint64 estimate;
        QString typed, field;
        int pct;
    };
    const Case cases[] = {{200, "1", "1", 0},          {200, "3", "3", 2},   {200, "5", "5", 2},
                          {200, "1,2,3", "123", 62},   {200, "0012", "12", 6}, {1000, "5000", "5,000", 100},
                          {10000000, "1234567", "1,234,567", 12}};
    for (const Case& c : cases) {
        auto d = make(100 * MB, c.estimate, 0.02);
        type_rows(d.get(), c.typed);
        EXPECT_EQ(d->ui->readRowsLineEdit->text(), c.field) << c.typed.toStdString();
        EXPECT_EQ(d->ui->readPercentageSpinBox->value(), c.pct) << c.typed.toStdString();
    }
}

TEST(SamplingDialog, BadRowEntryIsDiscardedAndTheSummaryRefreshed) {
    auto d = make(100 * MB, 1000000, 0.02);
    type_rows(d.get(), "12");
    const int pct = d->ui->readPercentageSpinBox->value();
    for (const QString& bad : {QString("12a"), QString()}) {
        // An emptied label proves that the entry wrote the summary again; without this the second
        // round would pass on the text left by the first.
        d->ui->summaryLabel->clear();
        type_rows(d.get(), bad);
        EXPECT_EQ(d->ui->readRowsLineEdit->text(), "");
        EXPECT_EQ(d->ui->readPercentageSpinBox->value(), pct);
        EXPECT_EQ(d->ui->summaryLabel->text(), summary("top", TextUtil::bytes_to_text(0, true), 1, "seconds"));
    }
    // The guard is down again: a new percentage rewrites the rows.
    d->ui->readPercentageSpinBox->setValue(50);
    EXPECT_EQ(d->ui->readRowsLineEdit->text(), "500,000");
}

// Nine million rows of an estimated three million still count as 500 MB, which take 10 seconds at
// 0.02 each. The two expectations differ in the flag given to bytes_to_text: false above the
// estimate, true when the typed count equals it.
TEST(SamplingDialog, SummaryCountsTheWholeFileAtMost) {
    auto d = make(500 * MB, 3000000, 0.02);
    type_rows(d.get(), "9000000");
    EXPECT_EQ(d->ui->summaryLabel->text(), summary("top", TextUtil::bytes_to_text(500 * MB, false), 10, "seconds"));
    type_rows(d.get(), "3000000");
    EXPECT_EQ(d->ui->summaryLabel->text(), summary("top", TextUtil::bytes_to_text(500 * MB, true), 10, "seconds"));
}

TEST(SamplingDialog, TimeIsRoundedByItsSizeAndTheTechnique) {
    // One megabyte read whole: the time is the worst time itself.
    struct Case {
        double secs;
        int shown;
        QString unit;
    };
    // Small times round to whole seconds and larger ones to tens, so 15 and 25 both show 20. The
    // unit follows the time before rounding: 105.1 shows as 110 seconds, while 110 itself is 1.83
    // minutes and shows as 2.
    const Case cases[] = {{2.5, 2, "seconds"},  {9.6, 10, "seconds"}, {15, 20, "seconds"},  {25, 20, "seconds"},
                          {105, 100, "seconds"}, {105.1, 110, "seconds"}, {110, 2, "minutes"}, {210, 4, "minutes"},
                          {0.3, 1, "seconds"}};
    for (const Case& c : cases) {
        auto d = make(MB, 100, c.secs);
        d->ui->samplingTechniqueComboBox->setCurrentText("Load All");
        EXPECT_EQ(d->ui->summaryLabel->text(), summary("all", TextUtil::bytes_to_text(MB, false), c.shown, c.unit))
            << c.secs;
        // isHidden tells whether the frame itself was hidden, which works although the dialog is
        // never shown; isVisible would be false for any child here.
        EXPECT_TRUE(d->ui->samplingFrame->isHidden());
    }
    // 500 MB at 0.3 take 150 seconds, or 2.5 minutes, and the tie goes to 2.
    auto d = make(500 * MB, 1000, 0.3);
    d->ui->samplingTechniqueComboBox->setCurrentText("Load All");
    EXPECT_EQ(d->ui->summaryLabel->text(), summary("all", TextUtil::bytes_to_text(500 * MB), 2, "minutes"));

    // With the same megabyte and the same 4 seconds, the random technique is shown as slower than
    // the other two.
    const std::pair<const char*, int> techniques[] = {{"Top", 4}, {"Random", 5}, {"Bottom", 4}};
    for (const auto& [name, shown] : techniques) {
        auto t = make(MB, 100, 4.0);
        t->ui->samplingTechniqueComboBox->setCurrentText(name);
        // Typing the whole estimate makes the full megabyte count, so the times differ by
        // technique alone.
        type_rows(t.get(), "100");
        EXPECT_FALSE(t->ui->samplingFrame->isHidden());
        EXPECT_EQ(t->ui->summaryLabel->text(),
                  summary(QString(name).toLower(), TextUtil::bytes_to_text(MB, true), shown, "seconds"))
            << name;
    }
}

// Each case has a zero or very small value where the recommendation or the percentage would
// divide. The dialog falls back to the whole estimate at 100 percent, and its three inputs must go
// on working afterwards.
TEST(SamplingDialog, SmallEmptyOrTimelessFilesStillOpen) {
    struct Case {
        qint64 bytes, rows;
        double worst;
        QString field;
        int pct;
    };
    const Case cases[] = {{0, 0, 0.02, "0", 100},         // an empty file
                          {300 * 1024, 4000, 0.02, "4,000", 100},  // under half a megabyte
                          {100 * MB, 5000, 0.0, "5,000", 100}};    // no time per megabyte
    for (const Case& c : cases) {
        auto d = make(c.bytes, c.rows, c.worst);
        EXPECT_EQ(d->ui->readRowsLineEdit->text(), c.field) << c.bytes;
        EXPECT_EQ(d->ui->readPercentageSpinBox->value(), c.pct);
        type_rows(d.get(), "10");
        d->ui->readPercentageSpinBox->setValue(50);
        d->ui->samplingTechniqueComboBox->setCurrentText("Random");
        EXPECT_TRUE(d->ui->summaryLabel->text().contains("Will read"));
    }
    // With an estimate of 0 there is no share to work out, so a typed count stands for 100
    // percent.
    auto d = make(0, 0, 0.02);
    type_rows(d.get(), "10");
    EXPECT_EQ(d->ui->readPercentageSpinBox->value(), 100);
}

// 12,500 is 12.5 thousands and goes to the even 12, 13,500 goes to 14, and 451 is 45.1 tens and
// gives 450.
TEST(SamplingDialog, RoundingHelpers) {
    EXPECT_EQ(SamplingDialog::with_commas(0), "0");
    EXPECT_EQ(SamplingDialog::with_commas(3500), "3,500");
    EXPECT_EQ(SamplingDialog::with_commas(120000), "120,000");
    EXPECT_EQ(SamplingDialog::with_commas(1234567), "1,234,567");
    EXPECT_EQ(SamplingDialog::round_to_multiple(12500, 1000), 12000);
    EXPECT_EQ(SamplingDialog::round_to_multiple(13500, 1000), 14000);
    EXPECT_EQ(SamplingDialog::round_to_multiple(451, 10), 450);
}
