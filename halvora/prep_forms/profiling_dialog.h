#pragma once
// Settings of an advanced data profile: its title and, optionally, a step
// whose data it is compared with (step 1 stands for the original data).
#include <QStringList>
#include <memory>
#include <optional>

#include "common_widgets/hlv_dialog.h"

class Ui_ProfilingDialog;

class ProfilingDialog : public HLVDialog {
    Q_OBJECT
public:
    ~ProfilingDialog() override;

    std::unique_ptr<Ui_ProfilingDialog> ui;
    QStringList step_names_to_compare_list;
    // Position in step_names_to_compare_list; none while no step is chosen.
    std::optional<int> compare_with_step_no;

    void _compare_to_combo_changed();

protected:
    friend class HLVDialog;
    ProfilingDialog(QWidget* parent, RuntimeContext* runtime_context, const QString& tab_name,
                    const QStringList& step_names_to_compare_list);
};
