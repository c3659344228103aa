#include "prep_forms/code_export_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "halvoracore/base/err.h"
#include "ui_codeexportdialog.h"

namespace {
void toggle(QCheckBox* box) { box->setChecked(!box->isChecked()); }
}  // namespace

CodeExportDialog::CodeExportDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_CodeExportDialog>()) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Export Data Prep code for %1").arg(tab_name));
    change_font_size(ui->label_10, 1, std::nullopt, std::nullopt, std::nullopt, 50);
    change_font_size(ui->label, 1);
    ui->filePrefixLineEdit->setText(tab_name);
    ui->airflow_dag_id_line_edit->setText(tab_name);
    _change_airflow_dag_name_visibility();
    auto bind = [this](QAbstractButton* button, void (CodeExportDialog::*handler)()) {
        connect(button, &QAbstractButton::clicked, this,
                [this, handler] { halvoracore::run_guarded([&] { (this->*handler)(); }); });
    };
    bind(ui->pandasPushButton, &CodeExportDialog::_on_pandas);
    bind(ui->daskPushButton, &CodeExportDialog::_on_dask);
    bind(ui->rapidsPushButton, &CodeExportDialog::_on_rapids);
    bind(ui->jupyterPushButton, &CodeExportDialog::_on_jupyter);
    bind(ui->sparkPushButton, &CodeExportDialog::_on_spark);
    bind(ui->pythonLibPushButton, &CodeExportDialog::_on_python_lib);
    bind(ui->airflowPushButton, &CodeExportDialog::_on_airflow);
    bind(ui->airflowCheckBox, &CodeExportDialog::_airflow_checkbox_checked);
    adjustSize();
}

CodeExportDialog::~CodeExportDialog() = default;

void CodeExportDialog::_on_pandas() { toggle(ui->pandasCheckBox); }
void CodeExportDialog::_on_spark() { toggle(ui->sparkCheckBox); }
void CodeExportDialog::_on_dask() { toggle(ui->daskCheckBox); }
void CodeExportDialog::_on_rapids() { toggle(ui->rapidsCheckBox); }
void CodeExportDialog::_on_jupyter() { toggle(ui->jupyterCheckBox); }
void CodeExportDialog::_on_python_lib() { toggle(ui->pythonLibCheckBox); }

void CodeExportDialog::_on_airflow() {
    toggle(ui->airflowCheckBox);
    // A state set from code emits no click, so the rule runs from here.
    _airflow_checkbox_checked();
}

void CodeExportDialog::_airflow_checkbox_checked() {
    if (ui->airflowCheckBox->isChecked()) ui->pythonLibCheckBox->setChecked(true);
    _change_airflow_dag_name_visibility();
}

void CodeExportDialog::_change_airflow_dag_name_visibility() {
    const bool shown = ui->airflowCheckBox->isChecked();
    ui->airflow_dag_id_label->setVisible(shown);
    ui->airflow_dag_id_line_edit->setVisible(shown);
}
