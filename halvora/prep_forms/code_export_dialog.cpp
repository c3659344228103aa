/*
 * Lets the user tick export targets for a worksheet and enter a file prefix and an Airflow DAG id.
 * Push buttons flip the check box of the same target, and the check boxes in the form hold the
 * whole choice. A change to the Airflow box, by click or by button, goes through
 * _airflow_checkbox_checked, which keeps the id row in step, and accept checks the id before the
 * dialog may close.
 */
#include "prep_forms/code_export_dialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "halvoracore/base/err.h"
#include "ui_codeexportdialog.h"

namespace {
void toggle(QCheckBox* box) { box->setChecked(!box->isChecked()); }

// Airflow's own rule for a DAG id, as the node's code generator checks it.
constexpr int kMaxDagIdLength = 250;
// Compares ASCII ranges instead of asking QChar::isLetter, so an accented letter such as é is
// refused.
bool dag_id_char(QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('.') ||
           c == QLatin1Char('-');
}
}  // namespace

QString CodeExportDialog::dag_id_refusal(const QString& dag_id) {
    if (dag_id.isEmpty()) return QStringLiteral("Please enter a DAG id for the Airflow job.");
    QString refused;
    for (const QChar c : dag_id) {
        if (dag_id_char(c)) continue;
        const QString shown = c == QLatin1Char(' ') ? QStringLiteral("blank") : QStringLiteral("'%1'").arg(c);
        // Lists a refused character once, in order of first use: "a b/c/d" gives blank, '/'.
        if (!refused.contains(shown)) refused += (refused.isEmpty() ? QString() : QStringLiteral(", ")) + shown;
    }
    if (!refused.isEmpty())
        return QStringLiteral("The DAG id may hold only letters, digits, \"_\", \".\" and \"-\"; it holds %1.")
            .arg(refused);
    if (dag_id.size() > kMaxDagIdLength)
        return QStringLiteral("The DAG id may be at most %1 characters long; it has %2.")
            .arg(kMaxDagIdLength)
            .arg(dag_id.size());
    return QString();
}

// The result passes dag_id_refusal: "Sales 2024/Q1" becomes "Sales_2024_Q1", an empty name becomes
// "worksheet", and a longer text is cut to 250 characters.
QString CodeExportDialog::dag_id_for(const QString& tab_name) {
    QString id;
    for (const QChar c : tab_name) id += dag_id_char(c) ? c : QLatin1Char('_');
    if (id.isEmpty()) id = QStringLiteral("worksheet");
    return id.left(kMaxDagIdLength);
}

// Returning without the base call is what keeps the dialog open. The id is checked only while
// Airflow is ticked, since the field is hidden otherwise and the user could not correct it.
void CodeExportDialog::accept() {
    if (ui->airflowCheckBox->isChecked()) {
        const QString refusal = dag_id_refusal(ui->airflow_dag_id_line_edit->text());
        if (!refusal.isEmpty()) {
            msg_box.error(refusal, QString(), QString(), true);
            ui->airflow_dag_id_line_edit->setFocus();
            return;
        }
    }
    HLVDialog::accept();
}

CodeExportDialog::CodeExportDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_CodeExportDialog>()) {
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Export Data Prep code for %1").arg(tab_name));
    change_font_size(ui->label_10, 1, std::nullopt, std::nullopt, std::nullopt, 50);
    change_font_size(ui->label, 1);
    ui->filePrefixLineEdit->setText(tab_name);
    ui->airflow_dag_id_line_edit->setText(dag_id_for(tab_name));
    // Brings the id row in line with the check box state the form starts with, as no click has run
    // the rule yet.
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
    // The box itself is bound to the rule and not to _on_airflow, which would flip back the state
    // the click has just set.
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
    // One way: unticking Airflow leaves the Python library ticked.
    if (ui->airflowCheckBox->isChecked()) ui->pythonLibCheckBox->setChecked(true);
    _change_airflow_dag_name_visibility();
}

void CodeExportDialog::_change_airflow_dag_name_visibility() {
    const bool shown = ui->airflowCheckBox->isChecked();
    ui->airflow_dag_id_label->setVisible(shown);
    ui->airflow_dag_id_line_edit->setVisible(shown);
}
