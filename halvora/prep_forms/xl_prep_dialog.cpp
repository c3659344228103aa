/*
 * Turns the sampling choice and row field into an export request, or one picked file into an
 * import request, for the caller to carry out. A change of the combo box, by the user or through
 * select_item_, runs _sampling_technique_text_changed, which keeps sampling_technique and the row
 * field in step with it. The button handlers set operation just before accept(), so it stays empty
 * after refused or cancelled input and when the dialog closes to launch a node.
 */
#include "prep_forms/xl_prep_dialog.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "runtime_context/dialog_seam.h"
#include "runtime_context/context_services.h"
#include "halvoracore/base/core_def.h"
#include "halvoracore/base/err.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"
#include "ui_xlprepdialog.h"

using namespace halvoracore;

// %1 inserts plain digits without group separators. The combo box handler and the export check
// share this text.
const QString XLPrepDialog::ERR_EXCEL_MAX_ROWS_ERR =
    QStringLiteral("Excel doesn't support more than %1 rows in a single sheet. \n\nPlease select a sampling "
                   "technique and number of rows to export")
        .arg(CoreDef::MAX_EXCEL_ROWS);

namespace {
const QString kDefaultSample = QString::number(AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT);
}

XLPrepDialog::XLPrepDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name,
                           qint64 row_count, bool has_webs_client)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_XLPrepDialog>()) {
    ui->setupUi(this);
    for (QLabel* label : {ui->label_10, ui->label_5, ui->label_9})
        change_font_size(label, 1, std::nullopt, std::nullopt, std::nullopt, 50);
    setWindowTitle(QStringLiteral("Prepare Data with Excel"));
    adjustSize();
    this->row_count = row_count;
    operation = QString();
    this->tab_name = tab_name;
    file_name = QString();
    // Matches the form's initial Save All entry, for which no change signal arrives.
    sampling_technique = QStringLiteral("ALL");
    this->has_webs_client = has_webs_client;
    const QString padding =
        QStringLiteral("padding-left: 10px; padding-right: 10px; padding-top: 5px; padding-bottom:5px;");
    ui->exportPushButton->setStyleSheet(padding);
    ui->importPushButton->setStyleSheet(padding);
    const QFontMetrics metrics(ui->numberofRowsLineEdit->font());
    // Leaves room for two more digits than the row count has, so 400 rows give the width of
    // "40000".
    ui->numberofRowsLineEdit->setMaximumWidth(metrics.horizontalAdvance(QString::number(row_count) + "00"));
    connect(ui->exportPushButton, &QPushButton::clicked, this, [this] { run_guarded([this] { _on_export(); }); });
    connect(ui->importPushButton, &QPushButton::clicked, this, [this] { run_guarded([this] { _on_import(); }); });
    ui->samplingTechniqueComboBox->addItem(icons->sampling_top_icon, QStringLiteral("Top"));
    ui->samplingTechniqueComboBox->addItem(icons->sampling_random_icon, QStringLiteral("Random"));
    ui->samplingTechniqueComboBox->addItem(icons->sampling_bottom_icon, QStringLiteral("Bottom"));
    connect(ui->samplingTechniqueComboBox, &QComboBox::currentTextChanged, this,
            [this] { run_guarded([this] { _sampling_technique_text_changed(); }); });
    // Up to the default sample size all rows are exported, and the field only displays their
    // number.
    if (row_count <= AppDef::EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT) {
        ui->numberofRowsLineEdit->setText(QString::number(row_count));
        ui->numberofRowsLineEdit->setEnabled(false);
    } else {
        // The signal is already connected, so this runs the handler, which sets sampling_technique
        // to "RANDOM" and enables the field. The handler writes no number for a sample, hence the
        // setText after it.
        select_item_(QStringLiteral("Random"));
        ui->numberofRowsLineEdit->setText(kDefaultSample);
    }
}

XLPrepDialog::~XLPrepDialog() = default;

void XLPrepDialog::select_item_(const QString& text) {
    // Emits a change only if the entry differs from the current one. An unknown text gives index
    // -1, which clears the selection and ends in the handler's ValueError.
    ui->samplingTechniqueComboBox->setCurrentIndex(ui->samplingTechniqueComboBox->findText(text));
}

void XLPrepDialog::_sampling_technique_text_changed() {
    const QString text = ui->samplingTechniqueComboBox->currentText().toUpper();
    // "SAVE ALL" is recognised by "AL", which none of the other three entries contains; a new
    // entry containing it would be taken for "ALL".
    if (text.contains(QLatin1String("AL")))
        sampling_technique = QStringLiteral("ALL");
    else if (text.contains(QLatin1String("TOP")))
        sampling_technique = QStringLiteral("TOP");
    else if (text.contains(QLatin1String("RANDOM")))
        sampling_technique = QStringLiteral("RANDOM");
    else if (text.contains(QLatin1String("BOTTOM")))
        sampling_technique = QStringLiteral("BOTTOM");
    else
        throw ValueError(QStringLiteral("Unknown sampling technique ") + text);

    if (sampling_technique == QLatin1String("ALL")) {
        // Strictly below the limit: a sheet of exactly MAX_EXCEL_ROWS rows is refused here, while
        // _on_export accepts that number as a sample.
        if (row_count < CoreDef::MAX_EXCEL_ROWS) {
            ui->numberofRowsLineEdit->setText(QString::number(row_count));
            ui->numberofRowsLineEdit->setEnabled(false);
        } else {
            msg_box.error(ERR_EXCEL_MAX_ROWS_ERR);
            // Re-enters this handler through the signal; the inner call sets "RANDOM" and enables
            // the field before the default count is written.
            select_item_(QStringLiteral("Random"));
            ui->numberofRowsLineEdit->setText(kDefaultSample);
        }
    } else {
        ui->numberofRowsLineEdit->setEnabled(true);
    }
}

void XLPrepDialog::_on_export() {
    bool ok = false;
    // Blanks around the number are ignored. Empty text, "12.5" and values beyond 64 bits all leave
    // ok false, while "-5" parses and is caught by the next check.
    qint64 number = ui->numberofRowsLineEdit->text().trimmed().toLongLong(&ok);
    if (!ok) {
        msg_box.error(QStringLiteral("Please enter a number for rows."), QString(), QString(), true);
        return;
    }
    // A sample of no rows makes an empty sheet that cannot be worked on.
    if (number < 1 && sampling_technique != QLatin1String("ALL")) {
        msg_box.error(QStringLiteral("Please enter a number of rows greater than 0."), QString(), QString(), true);
        return;
    }
    // Asking for more rows than exist means all of them: 60000 typed for 40000 rows becomes Save
    // All with 40000, and the handler locks the field.
    if (number > row_count) {
        ui->numberofRowsLineEdit->setText(QString::number(row_count));
        select_item_(QStringLiteral("Save All"));
        number = row_count;
    }
    if (number > CoreDef::MAX_EXCEL_ROWS) {
        msg_box.error(ERR_EXCEL_MAX_ROWS_ERR);
        select_item_(QStringLiteral("Random"));
        ui->numberofRowsLineEdit->setText(kDefaultSample);
        return;
    }
    QString folder = runtime_context ? runtime_context->last_used_folder : QString();
    const QString sep = QDir::separator();
    // Either separator is accepted, as Qt paths use '/' on every platform. "/data/in" and tab
    // "sales" propose "/data/in/sales.xlsx".
    if (!folder.endsWith(sep) && !folder.endsWith(QLatin1Char('/'))) folder += sep;
    const QString proposed = folder + tab_name + QStringLiteral(".xlsx");
    const QString chosen = DialogSeam::get_save_file_name(this, QStringLiteral("Excel for Data Prep"), proposed,
                                                          QStringLiteral("Excel (*.xlsx)"));
    // A cancelled save dialog keeps this one open, with any adjusted row count still showing.
    if (chosen.isEmpty()) return;
    file_name = chosen;
    operation = QStringLiteral("export");
    accept();
}

void XLPrepDialog::_on_import() {
    if (!has_webs_client) {
        const auto answer = msg_box.question(
            QStringLiteral("For this operation you need a ready cloud node.\nWould you like to launch new node?"),
            QStringLiteral("Need a ready cloud node"), MsgBox::Yes | MsgBox::No, MsgBox::Yes);
        if (answer == MsgBox::Yes) {
            // Closes first, so the dialog is gone from the screen when listeners start on the new
            // node. The result is not Accepted.
            close();
            if (runtime_context) runtime_context->signals->on_create_new_node();
        }
        return;
    }
    const QStringList chosen = DialogSeam::get_open_file_names(
        this, QStringLiteral("Open Excel or Halvora AI Data Prep File"),
        runtime_context ? runtime_context->last_used_folder : QString(),
        QStringLiteral("Excel or Halvora AI Data Prep files (*.xlsx *.dp)"));
    // Covers both a cancel and a selection of several files; either way the dialog stays open and
    // the remembered folder is unchanged.
    if (chosen.size() != 1) return;
    file_name = chosen.first();
    if (runtime_context) runtime_context->last_used_folder = QFileInfo(file_name).absolutePath();
    operation = QStringLiteral("import");
    accept();
}
