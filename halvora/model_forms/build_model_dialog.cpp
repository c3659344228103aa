/*
 * Fills the model build form from the worksheet's metadata and keeps its dependent fields in step.
 * The constructor connects the signals, then sets the row limits and lists the columns that can be
 * a target. Choosing a target writes a proposed model name, whose own change signal copies it to
 * the experiment name, and then selects a modelling type. The metadata is read through wsm while
 * the form is built and again when a target is chosen.
 */
#include "model_forms/build_model_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QIntValidator>
#include <QLineEdit>
#include <QPushButton>

#include "halvoracore/base/err.h"
#include "halvoracore/worksheet/wsm.h"
#include "model_forms/model_form_rules.h"
#include "shared/app_def.h"
#include "ui_buildmodeldialog.h"

using namespace halvoracore;

BuildModelDialog::BuildModelDialog(QWidget* parent, RuntimeContext* runtime_context,
                                   std::shared_ptr<WorksheetManager> wsm, const QString& tab_name)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_build_model_dialog>()), wsm(std::move(wsm)),
      tab_name(tab_name) {
    ui->setupUi(this);
    connect(ui->advanced_check, &QCheckBox::clicked, this, guard([this](bool) { _on_advanced_check(); }));
    connect(ui->target_combo, &QComboBox::currentTextChanged, this,
            guard([this](const QString&) { _on_target_combo_changed(); }));
    connect(ui->model_name_edit, &QLineEdit::textChanged, this,
            guard([this](const QString&) { _on_model_name_edit_changed(); }));
    connect(ui->target_help_button, &QPushButton::clicked, this,
            guard([this](bool) { _on_help_button(ui->target_help_button); }));
    connect(ui->modeling_type_help_button, &QPushButton::clicked, this,
            guard([this](bool) { _on_help_button(ui->modeling_type_help_button); }));

    const WorksheetPtr ws = this->wsm ? this->wsm->ws.get() : nullptr;
    const FrameMeta meta = ws ? ws->meta() : FrameMeta();
    const qint64 rows = meta.row_count;
    // The smaller of the row count and the recommended size, so a short worksheet proposes all its
    // rows.
    const qint64 recommended = rows > AppDef::RECOMMENDED_TRAINING_SIZE ? AppDef::RECOMMENDED_TRAINING_SIZE : rows;
    ui->training_samples_edit->setValidator(
        new QIntValidator(1, int(std::min<qint64>(rows, std::numeric_limits<int>::max())), ui->training_samples_edit));
    ui->training_samples_edit->setText(QString::number(recommended));
    ui->excel_rows_edit->setText(QString::number(AppDef::RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL));
    ui->excel_rows_edit->setValidator(new QIntValidator(1, CoreDef::MAX_EXCEL_ROWS, ui->excel_rows_edit));

    // This entry carries no user data, while a column's entry carries its name. The change handler
    // tells the two apart by that, not by the text.
    ui->target_combo->addItem(QStringLiteral("Please select"));
    for (int i = 0; i < meta.columns.size(); ++i) {
        if (!model_rules::offered_as_target(meta.dtypes.value(i))) continue;
        ui->target_combo->addItem(meta.columns[i], meta.columns[i]);
    }
    ui->advanced_frame->hide();
    adjustSize();
}

BuildModelDialog::~BuildModelDialog() = default;

void BuildModelDialog::_on_target_combo_changed() {
    const QString target = ui->target_combo->currentData(Qt::UserRole).toString();
    if (target.isEmpty()) return;
    ui->model_name_edit->setText(model_rules::prediction_name(tab_name, target));
    const WorksheetPtr ws = wsm->ws.get();
    const FrameMeta meta = ws ? ws->meta() : FrameMeta();
    // The metadata was read afresh above, so a column listed at opening may be gone by now.
    const int col = meta.columns.indexOf(target);
    if (col < 0) throw ValueError(QStringLiteral("No column named ") + target);
    // The distinct count goes in as a callback, so the worksheet is asked for it only when the
    // type text leaves the choice open.
    const QString type = model_rules::modelling_type(
        meta.dtypes.value(col), [&] { return wsm->get_unique_values_count(target); }, meta.row_count);
    ui->modeling_type_combo->setCurrentText(type);
}

void BuildModelDialog::_on_advanced_check() {
    ui->advanced_frame->setVisible(ui->advanced_check->isChecked());
    adjustSize();
}

// The copy runs one way: a separately typed experiment name lasts until the model name next
// changes.
void BuildModelDialog::_on_model_name_edit_changed() { ui->log_exp_name_edit->setText(ui->model_name_edit->text()); }

void BuildModelDialog::_on_help_button(QAbstractButton* btn_clicked) {
    msg_box.information(btn_clicked->toolTip(), QStringLiteral("Help"));
}
