#pragma once
// Adds an AWS account: a local profile or typed keys, optionally a new
// administrator user, identified (or created) by a job and stored as the
// default cloud account.
//
// The jobs are not the dialog's Qt children: Escape or the close button end
// the dialog while a job goes on. A job holds the dialog by QPointer, runs its
// handler while the dialog exists (a failure is asked about even once it is
// gone), and deletes itself when it has finished.
#include <QPointer>
#include <QStringList>
#include <memory>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/base/cloud_def.h"

class QLineEdit;
class HLVThread;
class SaveUserInfoThread;
class CreateUserThread;
class Ui_AddCloudUserDialog;

class AddCloudUserDialog : public HLVDialog {
    Q_OBJECT
public:
    ~AddCloudUserDialog() override;

    halvoracore::CloudRegionDef region;
    std::unique_ptr<Ui_AddCloudUserDialog> ui;
    QPointer<SaveUserInfoThread> save_user_info_thread;
    QPointer<CreateUserThread> create_user_thread;

    void _setup_ui();
    void _initialize_ui_visibility();
    void _initialize_local_profile();
    QStringList _get_aws_local_profiles();
    void _set_aws_local_profile_combobox_items(const QStringList& profiles);
    void _create_event_handlers();
    void _create_new_user_checkbox_changed();
    void _i_will_enter_my_credentials_checkbox_changed();
    std::shared_ptr<halvoracore::AWSCloudAuth> _get_selected_cloud_auth();
    void _start_save_user_info_thread();
    void _start_create_user_thread();
    void _user_info_save_finished();
    void create_user_thread_finished();
    void _on_ok();
    void _on_cancel();
    bool _validate();
    void _change_visibility_access_key_controls(bool visible);
    void _change_visibility_create_new_user_controls(bool visible);
    void _change_visibility_create_user_checkbox(bool visible);
    void _change_enabled_state_local_profile(bool enabled);
    void _change_enabled_state_button_box(bool enabled);
    void _show_process_message(const QString& message);
    void _hide_process_message();
    // The failure question of a save (and of a create-user), Yes opening the setup guide.
    static void ask_after_failure_(MsgBox& msg_box, const halvoracore::OPResult& op_result);

protected:
    friend class HLVDialog;
    AddCloudUserDialog(QWidget* parent, RuntimeContext* runtime_context, const halvoracore::CloudRegionDef& region);

private:
    void set_control_valid_(QLineEdit* line_edit);
    void set_control_in_valid_(QLineEdit* line_edit);
    static void set_control_valid_state_(QLineEdit* line_edit, bool is_valid);
};
