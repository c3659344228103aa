/*
 * Shows how a finished model build went and lets the user choose what to keep of it. The
 * constructor turns the model's configuration into a duration line, a score summary and a help
 * text, and hides the choices that do not apply. The click handlers then keep the delete-all box
 * and the boxes for keeping something from being checked together. The dialog itself only records
 * these choices in its widgets.
 */
#include "model_forms/model_result_dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "runtime_context/dialog_seam.h"
#include "halvoracore/base/err.h"
#include "model_forms/model_form_rules.h"
#include "runtime_context/runtime_context.h"
#include "shared/number_format_util.h"
#include "ui_modelresultdialog.h"

using namespace halvoracore;

ModelResultDialog::ModelResultDialog(QWidget* parent, RuntimeContext* runtime_context,
                                     const ModelConfig& model_config, qint64 total_seconds)
    : HLVDialog(parent, runtime_context),
      ui(std::make_unique<Ui_model_result_dialog>()),
      model_config(model_config),
      total_seconds(total_seconds) {
    ui->setupUi(this);
    const QPixmap header(QStringLiteral(":/rc/img/toolbar/crystal-ball.png"));
    if (!header.isNull())
        ui->header_img_label->setPixmap(header.scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));

    // These boxes use clicked, which setChecked does not emit. The handlers can therefore change
    // one another's boxes without setting each other off.
    connect(ui->download_xl_check, &QCheckBox::clicked, this, guard([this](bool) { _on_xl_check(); }));
    connect(ui->mlflow_check, &QCheckBox::clicked, this, guard([this](bool) { _on_mlflow_check(); }));
    connect(ui->jupyter_check, &QCheckBox::clicked, this, guard([this](bool) { _on_jupyter_check(); }));
    connect(ui->delete_all_check, &QCheckBox::clicked, this, guard([this](bool) { _on_delete_all_check(); }));
    connect(ui->help_button, &QPushButton::clicked, this, guard([this](bool) { _on_help_button(); }));
    connect(ui->xl_path_button, &QPushButton::clicked, this, guard([this](bool) { _on_xl_path_button(); }));

    ui->xl_path_frame->hide();
    ui->xl_path_edit->setText(default_xl_path(model_config));
    ui->modelel_summary_label->setText(model_rules::build_duration_line(model_config.model_name, total_seconds));

    const NumberFormatUtil fmt;
    const model_rules::ScoreReport report =
        model_rules::score_report(model_config.problem_type, model_config.score, model_config.excel_score, fmt);
    // Without a score for the Excel model there is no Excel download to offer.
    if (!report.has_excel_score) ui->download_xl_check->hide();
    ui->mlflow_check->setVisible(model_config.log_experiments);
    // A problem type without texts of its own leaves the button's caption and help_text as they
    // were.
    if (report.help_caption) ui->help_button->setText(*report.help_caption);
    if (report.help_text) help_text = *report.help_text;
    ui->model_summary_label_2->setTextFormat(Qt::RichText);
    ui->model_summary_label_2->setText(report.summary);
    adjustSize();
}

ModelResultDialog::~ModelResultDialog() = default;

// The file name joins the short model name, the version name and the fixed file name with
// underscores. This only builds the text; no folder is created here.
QString ModelResultDialog::default_xl_path(const ModelConfig& model_config) {
    const QString name =
        model_config.short_model_name + QLatin1Char('_') + model_config.version_name + QLatin1Char('_') +
        CoreDef::XL_MODEL_FILE_NAME;
    return QDir::toNativeSeparators(CoreDef::WORKING_DIR() + QStringLiteral("/models/excel/") + name);
}

void ModelResultDialog::_on_xl_check() {
    ui->xl_path_frame->setVisible(ui->download_xl_check->isChecked());
    adjustSize();
    if (ui->download_xl_check->isChecked()) ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_mlflow_check() {
    if (ui->mlflow_check->isChecked()) ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_jupyter_check() {
    if (ui->jupyter_check->isChecked()) ui->delete_all_check->setChecked(false);
}

void ModelResultDialog::_on_delete_all_check() {
    // Unchecking this box does not bring back the choices it cleared.
    if (!ui->delete_all_check->isChecked()) return;
    ui->download_xl_check->setChecked(false);
    // Called by hand because setChecked emits no clicked signal; without it the path frame would
    // stay visible beside an unchecked box.
    _on_xl_check();
    ui->mlflow_check->setChecked(false);
    ui->jupyter_check->setChecked(false);
}

void ModelResultDialog::_on_xl_path_button() {
    const QString start = QDir(runtime_context->last_used_folder).filePath(QStringLiteral("model.xlsx"));
    const QString file_name = DialogSeam::get_save_file_name(this, QStringLiteral("Save Excel File"), start,
                                                             QStringLiteral("Excel (*.xlsx)"));
    // An empty name means the user cancelled, so both the path and the remembered folder stay as
    // they were.
    if (file_name.isEmpty()) return;
    // Kept in the runtime context rather than in the dialog, so the folder outlasts this dialog.
    runtime_context->last_used_folder = QFileInfo(file_name).absolutePath();
    ui->xl_path_edit->setText(file_name);
}

void ModelResultDialog::_on_help_button() { msg_box.information(help_text, QStringLiteral("Help")); }
