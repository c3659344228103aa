#pragma once
// What a model build is to be: the target column, the model's name and type,
// the rows to train on and the advanced options. The dialog proposes a name
// and a modelling type for the chosen target; its opener reads the widgets.
#include <QString>
#include <memory>

#include "common_widgets/hlv_dialog.h"

class QAbstractButton;
class Ui_build_model_dialog;
namespace halvoracore {
class WorksheetManager;
}

class BuildModelDialog : public HLVDialog {
    Q_OBJECT
public:
    ~BuildModelDialog() override;

    std::unique_ptr<Ui_build_model_dialog> ui;
    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    QString tab_name;

    void _on_target_combo_changed();
    void _on_advanced_check();
    void _on_model_name_edit_changed();
    void _on_help_button(QAbstractButton* btn_clicked);

protected:
    friend class HLVDialog;
    BuildModelDialog(QWidget* parent, RuntimeContext* runtime_context,
                     std::shared_ptr<halvoracore::WorksheetManager> wsm, const QString& tab_name);
};
