/*
 * Collects a profile title and an optional step to compare with. The constructor fills the form
 * and the combo first and connects the change handler last, so filling the combo does not run it.
 * After that, _compare_to_combo_changed turns the chosen entry into compare_with_step_no and a
 * suggested comparison title.
 */
#include "prep_forms/profiling_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "halvoracore/base/err.h"
#include "ui_profilingdialog.h"

ProfilingDialog::ProfilingDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name,
                                 const QStringList& step_names_to_compare_list)
    : HLVDialog(parent, runtime_context), ui(std::make_unique<Ui_ProfilingDialog>()) {
    ui->setupUi(this);
    this->step_names_to_compare_list = step_names_to_compare_list;
    compare_with_step_no = std::nullopt;
    ui->operation_label->setText(QStringLiteral("Create an advanced profile for %1").arg(tab_name));
    ui->title_edit->setText(tab_name);
    ui->comparison_title_label->setEnabled(false);
    ui->comparison_title_edit->setEnabled(false);
    if (step_names_to_compare_list.isEmpty()) {
        // This text does not begin with "step", so the change handler treats it as no choice.
        ui->compare_to_combo->addItem(QStringLiteral("No steps to compare with.."));
    } else {
        for (int i = 0; i < step_names_to_compare_list.size(); ++i)
            ui->compare_to_combo->addItem(QStringLiteral("Step %1) %2").arg(i + 1).arg(step_names_to_compare_list[i]));
    }
    connect(ui->compare_to_combo, &QComboBox::currentTextChanged, this,
            [this] { halvoracore::run_guarded([this] { _compare_to_combo_changed(); }); });
}

ProfilingDialog::~ProfilingDialog() = default;

void ProfilingDialog::_compare_to_combo_changed() {
    if (ui->compare_to_combo->currentText().toLower().startsWith(QLatin1String("step"))) {
        ui->comparison_title_label->setEnabled(true);
        ui->comparison_title_edit->setEnabled(true);
        // Subtracting one counts on a single entry standing ahead of the steps in the combo. "Step
        // 3) ..." is then at index 3, giving position 2 and the title "Step 3".
        const int i = ui->compare_to_combo->currentIndex() - 1;
        compare_with_step_no = i;
        ui->comparison_title_edit->setText(i == 0 ? QStringLiteral("Original data")
                                                  : QStringLiteral("Step %1").arg(i + 1));
    } else {
        ui->comparison_title_label->setEnabled(false);
        ui->comparison_title_edit->setEnabled(false);
        // Clearing the position along with the title keeps an earlier choice from outliving its
        // entry.
        compare_with_step_no = std::nullopt;
        ui->comparison_title_edit->setText(QString());
    }
}
