/*
 * Offers a sampling technique and an amount to read from a file, and shows a worst-case read time
 * for the choice. The constructor stores the estimates, proposes a row count, and only then
 * connects the controls. Later, a new percentage rewrites the row count and a typed row count sets
 * the percentage, with a flag that stops the second from triggering the first. Both paths end in
 * update_summary_label_, which reads the controls again and computes bytes and time from them.
 */
#include "prep_forms/sampling_dialog.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTableView>
#include <cmath>

#include "grid_model/hlv_tm.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/base/err.h"
#include "shared/app_def.h"
#include "shared/text_util.h"
#include "ui_samplingdialog.h"

using namespace halvoracore;

namespace {
constexpr qint64 kMB = 1048576;

// Gives 1 for k of zero or below. The result is a qint64, so k must stay at 18 or less.
qint64 power_of_ten(int k) {
    qint64 p = 1;
    while (k-- > 0) p *= 10;
    return p;
}

int digit_count(qint64 v) { return QString::number(v).size(); }
}  // namespace

// Works from the right so that commas already inserted do not shift the positions still to come:
// 1234567 becomes 1234,567 and then 1,234,567. The sign is set aside first so that it is not
// counted as a digit.
QString SamplingDialog::with_commas(qint64 value) {
    QString digits = QString::number(value < 0 ? -value : value);
    for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return value < 0 ? QStringLiteral("-") + digits : digits;
}

// Integer arithmetic keeps large values exact. With a multiple of 100, 250 is a tie on quotient 2
// and stays at 200, while 350 is a tie on quotient 3 and goes up to 400. The multiple must not be
// zero.
qint64 SamplingDialog::round_to_multiple(qint64 value, qint64 multiple) {
    qint64 q = value / multiple;
    const qint64 r = value % multiple;
    if (2 * r > multiple || (2 * r == multiple && q % 2 != 0)) ++q;
    return q * multiple;
}

SamplingDialog::SamplingDialog(QWidget* parent, RuntimeContext* runtime_context, const DataFrameHandle& preview_df,
                               qint64 file_size, qint64 estimated_rows, double worst_sec_to_process_1_mb)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_SamplingDialog>()) {
    ui->setupUi(this);
    file_size_ = file_size;
    // Whole megabytes: a 1.5 MB file counts as 2, one of exactly 0.5 MB as 0. A negative size is
    // taken as 0.
    file_size_mb_ = round_to_multiple(std::max<qint64>(file_size, 0), kMB) / kMB;
    estimated_rows_ = estimated_rows;
    worst_sec_to_process_1_mb_ = worst_sec_to_process_1_mb;
    ignore_read_percentage_value_changed_event_ = false;

    ui->samplingTechniqueComboBox->addItem(QStringLiteral("Top"));
    ui->samplingTechniqueComboBox->addItem(QStringLiteral("Random"));
    ui->samplingTechniqueComboBox->addItem(QStringLiteral("Bottom"));
    ui->fileSummaryLabel->setText(
        QStringLiteral("<html><head/><body><p>File size: <span style=\" font-weight:600;\">%1 </span>(Previewing top "
                       "%2) &nbsp;&nbsp; Total Rows: <span style=\" font-weight:600;\">%3</span> "
                       "&nbsp;&nbsp;</p></body></html> ")
            .arg(TextUtil::bytes_to_text(file_size_),
                 TextUtil::bytes_to_text(qint64(CoreDef::KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS) * 1024),
                 TextUtil::rows_to_text(estimated_rows, true, true)));
    // The two extra digits leave slack beyond the width of the full estimate.
    const QString line_edit_estimate_str = with_commas(estimated_rows) + QStringLiteral("00");
    ui->readRowsLineEdit->setMaximumWidth(QFontMetrics(ui->readRowsLineEdit->font()).horizontalAdvance(line_edit_estimate_str));

    const qint64 rows = recommended_rows_();
    ui->readRowsLineEdit->setText(with_commas(rows));
    // Set before the signals are connected. Otherwise the percentage handler would replace the
    // recommended row count with one worked out from the rounded percentage.
    ui->readPercentageSpinBox->setValue(percentage_of_(rows));
    ui->samplingTechniqueComboBox->setCurrentIndex(ui->samplingTechniqueComboBox->findText(QStringLiteral("Top")));

    connect(ui->samplingTechniqueComboBox, &QComboBox::currentTextChanged, this,
            [this] { run_guarded([this] { _sampling_technique_text_changed(); }); });
    connect(ui->readPercentageSpinBox, qOverload<int>(&QSpinBox::valueChanged), this,
            [this](int val) { run_guarded([this, val] { _read_percentage_value_changed(val); }); });
    // textEdited fires for typing but not for setText, so the handlers can rewrite this field
    // without calling themselves.
    connect(ui->readRowsLineEdit, &QLineEdit::textEdited, this,
            [this] { run_guarded([this] { _row_count_value_changed(); }); });
    update_summary_label_();

    // The view does not take ownership of its model, so the dialog becomes the parent and deletes
    // it.
    preview_model_ = new HLVTM(nullptr, preview_df);
    preview_model_->setParent(this);
    ui->previewTableView->setModel(preview_model_);
    // The style's minimum would otherwise keep rows taller than 18 pixels.
    ui->previewTableView->verticalHeader()->setMinimumSectionSize(18);
    ui->previewTableView->verticalHeader()->setDefaultSectionSize(18);
}

SamplingDialog::~SamplingDialog() = default;

// Finds how many rows fit into the time limit, then rounds that to one leading digit. A quotient
// of 123456 becomes 120000 and then 100000; a quotient of 4 rounds to 0 and is raised to 100. The
// result does not exceed the estimated row count.
qint64 SamplingDialog::recommended_rows_() const {
    // Nothing to estimate from: the whole (empty) file.
    if (estimated_rows_ <= 0) return 0;
    const double worst_sec_to_read_1_row = double(file_size_mb_) * worst_sec_to_process_1_mb_ / double(estimated_rows_);
    // Under half a megabyte, or no time per megabyte: reading it all is instant.
    if (!(worst_sec_to_read_1_row > 0)) return estimated_rows_;
    const double quotient = AppDef::DONT_PREVIEW_IF_LOAD_TIME_LESS_THAN_SECS / worst_sec_to_read_1_row;
    // Beyond any row count: the whole file.
    if (quotient >= 1e15) return estimated_rows_;
    qint64 value = qint64(quotient);
    qint64 multiple = 1000000;
    if (value <= 500)
        multiple = 10;
    else if (value <= 5000)
        multiple = 100;
    else if (value <= 50000)
        multiple = 1000;
    else if (value <= 500000)
        multiple = 10000;
    else if (value <= 5000000)
        multiple = 100000;
    value = round_to_multiple(value, multiple);
    if (value == 0) value = 100;
    // The first rounding can add a digit, as when 960 becomes 1000, so the digits are counted on
    // the rounded value.
    value = round_to_multiple(value, power_of_ten(digit_count(value) - 1));
    return std::min(value, estimated_rows_);
}

// Rounds to the nearest whole percent: 2 rows of 3 give 200 / 3, which is 67. The early return
// also keeps the division away from a zero estimate.
int SamplingDialog::percentage_of_(qint64 rows) const {
    // Any amount of an empty or unknown file is all of it.
    if (estimated_rows_ <= 0 || rows >= estimated_rows_) return 100;
    return int(std::min<qint64>(round_to_multiple(100 * rows, estimated_rows_) / estimated_rows_, 100));
}

void SamplingDialog::_sampling_technique_text_changed() {
    ui->samplingFrame->setVisible(ui->samplingTechniqueComboBox->currentText() != QLatin1String("Load All"));
    update_summary_label_();
}

void SamplingDialog::_read_percentage_value_changed(int val) {
    if (ignore_read_percentage_value_changed_event_) return;
    qint64 rows = std::max<qint64>(estimated_rows_, 0) * val / 100;
    const int d = digit_count(rows);
    // Drops digits that a whole percentage cannot justify. Half of 1,234,567 rows is 617,283,
    // which has 6 digits, so it is rounded to 10^4 and shown as 620,000. Counts of up to 4 digits
    // stay exact.
    if (d > 4) rows = round_to_multiple(rows, power_of_ten(int(d / 1.5)));
    ui->readRowsLineEdit->setText(with_commas(rows));
    update_summary_label_();
}

void SamplingDialog::_row_count_value_changed() {
    // Lowers the flag on every way out, exceptions included; a flag left up would make the dialog
    // ignore later percentage changes.
    struct Lower {
        bool& flag;
        ~Lower() { flag = false; }
    } lower{ignore_read_percentage_value_changed_event_};
    const QString t = ui->readRowsLineEdit->text().remove(QLatin1Char(','));
    bool digits_only = !t.isEmpty();
    // Checked by character because toLongLong would also take a sign or surrounding spaces. Other
    // text, or a number too large for qint64, empties the field and leaves the percentage as it
    // was.
    for (const QChar c : t) digits_only = digits_only && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    bool fits = false;
    const qint64 rows = digits_only ? t.toLongLong(&fits) : 0;
    if (!digits_only || !fits) {
        ui->readRowsLineEdit->setText(QString());
        update_summary_label_();
        return;
    }
    // setValue calls the percentage handler at once. Without the flag, typing 123,456 of 1,000,000
    // rows would set 12% and the handler would turn the entry into 120,000.
    ignore_read_percentage_value_changed_event_ = true;
    ui->readPercentageSpinBox->setValue(percentage_of_(rows));
    ui->readRowsLineEdit->setText(with_commas(rows));
    update_summary_label_();
}

void SamplingDialog::update_summary_label_() {
    const QString choice = ui->samplingTechniqueComboBox->currentText();
    QString technique;
    qint64 bytes_read = 0;
    bool mb_read_estimated = false;
    const qint64 whole = file_size_mb_ * kMB;
    if (choice == QLatin1String("Load All")) {
        technique = QStringLiteral("all");
        bytes_read = whole;
    } else {
        technique = choice.toLower();
        const QString rows_to_read_text = ui->readRowsLineEdit->text().remove(QLatin1Char(','));
        const double rows_to_read = rows_to_read_text.isEmpty() ? 0.0 : rows_to_read_text.toDouble();
        mb_read_estimated = true;
        if (estimated_rows_ <= 0) {
            bytes_read = whole;
            mb_read_estimated = false;
        } else {
            // Takes rows as evenly sized: 250,000 of 1,000,000 rows in a 200 MB file come to 50
            // MB. More than the whole file is cut back to the file and no longer marked as an
            // estimate.
            const double bytes = std::nearbyint(rows_to_read * double(file_size_mb_) * double(kMB) / double(estimated_rows_));
            if (bytes / double(kMB) > double(file_size_mb_)) {
                bytes_read = whole;
                mb_read_estimated = false;
            } else {
                bytes_read = qint64(bytes);
            }
        }
    }
    double worst_estimated_secs = double(bytes_read) / double(kMB) * worst_sec_to_process_1_mb_;
    if (technique == QLatin1String("bottom")) worst_estimated_secs *= 1.1;
    if (technique == QLatin1String("random")) worst_estimated_secs *= 1.15;
    const QString read_bytes_text = TextUtil::bytes_to_text(bytes_read, mb_read_estimated);
    qint64 time_to_show = 0;
    QString time_unit = QStringLiteral("seconds");
    // The longer the time, the coarser the figure: whole seconds below 10, tens of seconds below
    // 110, then minutes. At 0.5 seconds per megabyte, 50 MB read at random takes 25 * 1.15 = 28.75
    // seconds and shows as 30 seconds; 110 seconds shows as 2 minutes.
    if (worst_estimated_secs < 10) {
        time_to_show = qint64(std::nearbyint(worst_estimated_secs));
    } else if (worst_estimated_secs < 110) {
        time_to_show = qint64(std::nearbyint(worst_estimated_secs / 10)) * 10;
    } else {
        time_to_show = qint64(std::nearbyint(worst_estimated_secs / 60));
        time_unit = QStringLiteral("minutes");
    }
    if (time_to_show == 0) time_to_show = 1;
    ui->summaryLabel->setText(
        QStringLiteral("<html><head/><body><p>Will read <span style=\" font-weight:600;\">%1 %2</span> in less than "
                       "<span style=\" font-weight:600;\">~%3 %4</span></p></body></html>")
            .arg(technique, read_bytes_text, QString::number(time_to_show), time_unit));
}
