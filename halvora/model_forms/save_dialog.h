#pragma once
// The dialog behind a worksheet's Save, Save As, Export Data and Apply Steps:
// the operation, where the data comes from and goes to (a local file through
// the save-file prompt, anything else through an explore task in the Explore
// tab while the dialog hides), and how much data a saved worksheet keeps.
//
// The opener runs it modally but hears the decision only through
// on_dialog_ok: an explore task hides the dialog, which ends that run, and
// the task's end runs the dialog modally again.
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/base/cloud_def.h"
#include "model_forms/save_mode.h"
#include "source_contracts/explore_task.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class Ui_SaveDialog;
namespace halvoracore {
class WorksheetManager;
}

class SaveDialog : public HLVDialog {
    Q_OBJECT
public:
    using DialogOkHandler = std::function<void(SaveDialog*)>;
    ~SaveDialog() override;

    std::unique_ptr<Ui_SaveDialog> ui;
    halvoracore::WorksheetManager* wsm;
    int parent_tab_id;
    DialogOkHandler on_dialog_ok;
    qint64 row_count;

    halvoracore::ConnConfPtr _input_conn_conf;
    halvoracore::CloudNodePtr input_node;
    halvoracore::EngConfPtr input_eng_conf;
    halvoracore::ConnConfPtr _output_conn_conf;
    halvoracore::CloudNodePtr output_node;
    halvoracore::EngConfPtr output_eng_conf;

    // Exactly one is set; save_mode stands for Save Worksheet and Save As.
    bool save_mode = false;
    bool export_data_mode = false;
    bool apply_steps_mode = false;

    // The chosen source and destination, built anew from the widgets on
    // every read. A local destination carries the data-inclusion choice.
    halvoracore::ConnConfPtr input_conn_conf() const;
    halvoracore::ConnConfPtr output_conn_conf() const;
    // The engine that applies the steps: the source's own when its explore
    // task named one, else the worksheet's node engine the caller passes.
    halvoracore::EngConfPtr eng_conf_for_apply_steps(const halvoracore::EngConfPtr& node_eng_conf) const;

    // The explore task the dialog is hidden for, if any.
    ExploreTaskPtr pending_explore_task;

    void _populate_combos();
    void _populate_operation_combo();
    static QString _get_save_mode_combo_text(SaveMode save_mode);
    void _set_operation_combo_with_mode(SaveMode save_mode);
    void _operation_changed();
    void _update_mode(SaveMode save_mode);
    void _handle_widget_visibility();
    void _on_ok();

    void _populate_input_output_combos(bool include_local_file = true);
    void _input_data_combo_changed();
    void _output_data_combo_changed();
    void _handle_conn_widgets(bool is_input, QComboBox* data_combo, QLabel* conn_summary_label,
                              QLineEdit* conn_edit, QToolButton* conn_browse_button);
    void _input_conn_browse_button_clicked();
    void _output_conn_browse_button_clicked();
    void _conn_browse_button_clicked(bool is_input, QComboBox* data_combo);
    void _start_explore(bool is_input, std::optional<halvoracore::HLVConn> conn_type = std::nullopt);
    // The chosen path, or a null text when none was chosen.
    QString _show_local_file_dialog();
    static void _update_data_combo(QComboBox* data_combo, halvoracore::HLVConn conn_type);

    void _include_data_sampling_combo_changed();
    void _include_data_changed(bool is_sampling_combo);
    QString _get_include_data_sampling_combo_value() const;
    void _display_warning(const QString& warning);
    void _hide_warning();
    void _explore_task_complete(const ExploreTaskPtr& explore_task, const ExploreResultPtr& explore_result);

protected:
    friend class HLVDialog;
    // owner: the opener's object (the worksheet tab's); when it goes, a
    // pending explore task ends as cancelled, the dialog closes and the
    // callback is never called.
    SaveDialog(QWidget* parent, RuntimeContext* runtime_context, halvoracore::WorksheetManager* wsm,
               int parent_tab_id, SaveMode save_mode, DialogOkHandler on_dialog_ok, qint64 row_count,
               QObject* owner = nullptr);

private:
    // The kind an item of a data combo stands for; none for the prompt.
    static std::optional<halvoracore::HLVConn> kind_of(const QComboBox* data_combo);
    bool has_node_worker() const;
    void follow_answer_kind(bool is_input, halvoracore::HLVConn conn_type);
    // The checks a local path chosen in a save operation goes through; false
    // when the path is refused.
    bool apply_save_path_rules(const QString& path);
    // A typed path that does not start at the root lies in the folder the
    // file dialog opens in; the path edits say which.
    QString full_local_path(const QString& typed) const;
    void show_relative_folder_();
    // What stops OK, shown to the user; false when OK may go on.
    bool refuse_ok();
    void owner_gone();

    bool owner_lost_ = false;
};
