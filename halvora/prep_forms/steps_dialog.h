#pragma once
// Review of a worksheet's steps before they run again: remove steps, view
// and edit filter, formula and code steps. With step-command text (a ".dp"
// file or what a spreadsheet import detected) it lists the parsed steps,
// lets the user edit the text and shows the parse errors.
//
// The dialog works on its own copies: the caller's steps change only when it
// reads arr_new_steps after an accepted run.
#include <QList>
#include <QString>
#include <memory>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/worksheet/steps.h"

class QListWidgetItem;
class Ui_StepsDialog;

class StepsDialog : public HLVDialog {
    Q_OBJECT
public:
    ~StepsDialog() override;

    std::unique_ptr<Ui_StepsDialog> ui;
    halvoracore::StepList arr_original_steps;
    // Rows struck out by the user, ascending.
    QList<int> arr_removed_step_id;
    // What the caller runs after an accepted run (read with change_made).
    halvoracore::StepList arr_new_steps;
    QString dp_content;
    QString dp_errors;
    int selected_step_id = -1;
    bool change_made = false;
    // UDF code of the formula step last opened, each followed by a blank line.
    QString udf_codes;

    // Read-only view of udf_codes.
    void _on_display_udf_code();

    // Imported steps that run custom code are confirmed once more here, so
    // no accept path runs them unasked.
    void accept() override;

    // The code a step runs (custom code decoded, or its UDF code); empty when
    // it runs none. ValueError when the custom code is not Base64 of UTF-8.
    static QString code_of_step(const halvoracore::Step& step);

protected:
    friend class HLVDialog;
    StepsDialog(QWidget* parent, RuntimeContext* runtime_context, const halvoracore::StepList& arr_original_steps,
                const QString& tab_name = QString(), const QString& dp_content = QString(),
                const QString& dp_error_and_warning = QString());

private:
    void display_steps_();
    QString get_step_text_(int step_id) const;
    QListWidgetItem* add_row_(int step_id);
    void on_steps_list_current_item_changed_(QListWidgetItem* current, QListWidgetItem* previous);
    void enable_disable_edit_button_();
    void on_view_edit_();
    void update_steps_from_dp_();
    void on_remove_step_();
    void on_remove_all_steps_();
    void update_new_steps_();
    void on_edit_dp_();
    void on_show_dp_errors_();

    bool step_file_mode_ = false;
    // The importer's own errors, kept beside every later parse's.
    QString import_errors_;
};
