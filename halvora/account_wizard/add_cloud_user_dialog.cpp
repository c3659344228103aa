/*
 * Collects AWS credentials, from a local profile or typed keys, and hands them to a background job
 * that saves the user's info or creates a new user. OK validates the fields, disables the buttons
 * and starts one job; that job's finish handler reads op_result, enables the buttons again and
 * either closes the dialog or asks the failure question. Validation and the choice of credentials
 * read the same checkbox and profile count, so they must change together. A job can outlive the
 * dialog, so they refer to each other through QPointer.
 */
#include "account_wizard/add_cloud_user_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScopeGuard>

#include "account_wizard/create_user_thread.h"
#include "account_wizard/save_user_info_thread.h"
#include "common_widgets/external_browser.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/cloud/user_manager.h"
#include "ui_add_cloud_user_dialog.h"

using namespace halvoracore;

AddCloudUserDialog::AddCloudUserDialog(QWidget* parent, RuntimeContext* runtime_context, const CloudRegionDef& region)
    : HLVDialog(parent, runtime_context), region(region), ui(std::make_unique<Ui_AddCloudUserDialog>()) {
    // setupUi creates the widgets that the next two calls use, so it has to come first. Connecting
    // last means the initial set-up does not run the handlers.
    ui->setupUi(this);
    _setup_ui();
    _create_event_handlers();
}

// Defaulted here because the header only forward-declares Ui_AddCloudUserDialog, and unique_ptr
// needs the complete type to delete it.
AddCloudUserDialog::~AddCloudUserDialog() = default;

void AddCloudUserDialog::_setup_ui() {
    // Hides the key fields first; _initialize_local_profile then shows them again if there is no
    // profile. In the other order a user without profiles would see no credential fields.
    _initialize_ui_visibility();
    _initialize_local_profile();
    // Relative to the current size, so a second call would shrink the dialog again.
    resize(width() - 20, height() - 130);
}

void AddCloudUserDialog::_initialize_ui_visibility() {
    _change_visibility_access_key_controls(false);
    _change_visibility_create_new_user_controls(false);
    _hide_process_message();
}

void AddCloudUserDialog::_initialize_local_profile() {
    const QStringList profiles = _get_aws_local_profiles();
    if (!profiles.isEmpty()) {
        _set_aws_local_profile_combobox_items(profiles);
        return;
    }
    // With no profile, typed keys are the only way in, so the checkbox that chooses them goes as
    // well. The combobox stays empty, and its count of 0 tells _validate and
    // _get_selected_cloud_auth to use the keys.
    ui->aws_local_profile_label->setVisible(false);
    ui->aws_local_profile_combobox->setVisible(false);
    ui->i_will_enter_my_credentials_checkbox->setVisible(false);
    _change_visibility_access_key_controls(true);
}

QStringList AddCloudUserDialog::_get_aws_local_profiles() { return UserManager::available_profiles(); }

void AddCloudUserDialog::_set_aws_local_profile_combobox_items(const QStringList& profiles) {
    ui->aws_local_profile_combobox->clear();
    for (const QString& name : profiles) ui->aws_local_profile_combobox->addItem(name, name);
}

void AddCloudUserDialog::_create_event_handlers() {
    connect(ui->button_box, &QDialogButtonBox::accepted, this, guard([this] { _on_ok(); }));
    connect(ui->button_box, &QDialogButtonBox::rejected, this, guard([this] { _on_cancel(); }));
    connect(ui->create_new_user_checkbox, &QCheckBox::stateChanged, this,
            guard([this](int) { _create_new_user_checkbox_changed(); }));
    connect(ui->i_will_enter_my_credentials_checkbox, &QCheckBox::stateChanged, this,
            guard([this](int) { _i_will_enter_my_credentials_checkbox_changed(); }));
}

void AddCloudUserDialog::_create_new_user_checkbox_changed() {
    _change_visibility_create_new_user_controls(ui->create_new_user_checkbox->isChecked());
}

void AddCloudUserDialog::_i_will_enter_my_credentials_checkbox_changed() {
    const bool show_access_and_secret = ui->i_will_enter_my_credentials_checkbox->isChecked();
    _change_visibility_access_key_controls(show_access_and_secret);
    // The combobox is disabled rather than hidden or cleared, so unticking the checkbox brings
    // back the profile chosen before.
    _change_enabled_state_local_profile(!show_access_and_secret);
}

std::shared_ptr<AWSCloudAuth> AddCloudUserDialog::_get_selected_cloud_auth() {
    // This is the exact opposite of the condition in _validate that requires the keys, so typed
    // keys are used only after both were found non-empty.
    if (ui->aws_local_profile_combobox->count() > 0 && !ui->i_will_enter_my_credentials_checkbox->isChecked())
        return AWSCloudAuth::from_profile(ui->aws_local_profile_combobox->currentText());
    return AWSCloudAuth::from_keys(ui->aws_access_key_edit->text(), ui->aws_secret_key_edit->text());
}

namespace {

// A job of the dialog without a Qt parent: the dialog may end while it runs.
// It is deleted once its handler is done (the dialog's, while there is one),
// at the level the handler was called from, so a question box the handler
// shows never sees the job go. A dialog its caller dropped after Escape still
// owes the user the failure question, asked over the dialog's parent.
template <class Job, class... Args>
Job* start_job(AddCloudUserDialog* dialog, void (AddCloudUserDialog::*finished)(), Args&&... args) {
    // The callback is built before the job exists, so it reaches the job through this shared slot.
    // The QPointer in it turns null if the job is deleted elsewhere.
    auto holder = std::make_shared<QPointer<HLVThread>>();
    QPointer<AddCloudUserDialog> self(dialog);
    QPointer<QWidget> parent(dialog->parentWidget());
    auto* job = new Job(nullptr, dialog->runtime_context, std::forward<Args>(args)..., [self, parent, holder, finished] {
        // Runs on each way out of the callback, also when the handler throws or the dialog is
        // gone.
        const auto done = qScopeGuard([job = *holder] {
            if (job) job->deleteLater();
        });
        if (self) {
            (self.data()->*finished)();
        } else if (HLVThread* job = *holder; job && !job->op_result.success) {
            // The parent is held by QPointer too, so the box gets null, not a dangling pointer, if
            // that widget has also gone.
            MsgBox box(parent);
            AddCloudUserDialog::ask_after_failure_(box, job->op_result);
        }
    });
    *holder = job;
    // Started only after the slot is filled; a callback that found it empty would neither delete
    // the job nor report its failure.
    job->start();
    return job;
}

}  // namespace

void AddCloudUserDialog::_start_save_user_info_thread() {
    save_user_info_thread = start_job<SaveUserInfoThread>(this, &AddCloudUserDialog::_user_info_save_finished, region,
                                                          _get_selected_cloud_auth());
}

// The fields are read here, before the job starts, so it is handed their values as they were when
// OK was pressed.
void AddCloudUserDialog::_start_create_user_thread() {
    create_user_thread =
        start_job<CreateUserThread>(this, &AddCloudUserDialog::create_user_thread_finished, region,
                                    _get_selected_cloud_auth(), ui->username_edit->text(), ui->email_edit->text());
}

// Static, since start_job also calls it when no dialog is left; it works only with the box and
// result it is given.
void AddCloudUserDialog::ask_after_failure_(MsgBox& msg_box, const OPResult& op_result) {
    const bool denied = op_result.error_code == OPResultErrorCode::ACCESS_DENIED;
    const QString title = denied ? QStringLiteral("AWS Unauthorised Operation") : QStringLiteral("AWS Error");
    const QString msg =
        denied ? QStringLiteral("Your AWS user does not have permission to access IAM user information. \n"
                                "Please click details for more information\n\n"
                                "Would you like to open a browser tab to view our setup guide page?")
               : QStringLiteral("AWS user info could not be saved.\nPlease click details for more information.\n\n"
                                "Would you like to open a browser tab to view our setup guide page?");
    // The details say why in words, never nothing: a failure without its
    // own message gives the first line of its report ("<Type>: <text>").
    QString details = op_result.msg;
    // A message of blanks alone counts as none. Details of "ValueError: bad key" followed by more
    // lines then show just "ValueError: bad key".
    if (details.trimmed().isEmpty()) details = op_result.details.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (details.isEmpty()) details = QStringLiteral("The failure gave no reason.");
    const auto answer = msg_box.question(msg, title, MsgBox::Yes | MsgBox::No, MsgBox::Yes, details);
    if (answer == MsgBox::Yes) ExternalBrowser::open(HLVDocsPageUrl::CLOUD_ACTIVATION);
}

void AddCloudUserDialog::_user_info_save_finished() {
    logger->debug(QStringLiteral("User info thread finished."));
    // A copy, so the steps below do not depend on the job staying alive. If the pointer is already
    // null, a default OPResult stands in.
    const OPResult op_result = save_user_info_thread ? save_user_info_thread->op_result : OPResult();
    // The question after a failure runs a loop in which the dialog may go.
    const auto cleared = qScopeGuard([self = QPointer<AddCloudUserDialog>(this)] {
        if (self) self->save_user_info_thread = nullptr;
    });
    _hide_process_message();
    // Enabled before the question is asked, so after a failure the user can correct the fields and
    // press OK again.
    _change_enabled_state_button_box(true);
    if (op_result.success) {
        logger->debug(QStringLiteral("User info saved successfully."));
        // accept() comes before close() because closing a QDialog that is still visible rejects
        // it.
        accept();
        close();
        return;
    }
    // Kept as the last step: after it only the guarded reset above touches the dialog, which may
    // be gone by then.
    ask_after_failure_(msg_box, op_result);
}

void AddCloudUserDialog::create_user_thread_finished() {
    logger->debug(QStringLiteral("User create finished"));
    // Unlike the save handler, this one does not reset the member; as a QPointer it turns null by
    // itself when the job is deleted.
    const OPResult op_result = create_user_thread ? create_user_thread->op_result : OPResult();
    // A failed create stored nothing: it is asked about as a failed save is,
    // and the dialog stays open.
    if (!op_result.success) {
        _hide_process_message();
        _change_enabled_state_button_box(true);
        ask_after_failure_(msg_box, op_result);
        return;
    }
    _show_process_message(QStringLiteral("User create finished"));
    _change_enabled_state_button_box(true);
    accept();
    close();
}

void AddCloudUserDialog::_on_ok() {
    if (!_validate()) return;
    // Keeps a second press of OK from starting another job while one runs. This comes after
    // validation, so a rejected form leaves the buttons usable; the finish handlers enable them
    // again.
    _change_enabled_state_button_box(false);
    if (ui->create_new_user_checkbox->isChecked()) {
        _show_process_message(QStringLiteral("Creating new user and saving your settings.."));
        _start_create_user_thread();
    } else {
        _show_process_message(QStringLiteral("Saving your settings.."));
        _start_save_user_info_thread();
    }
}

void AddCloudUserDialog::_on_cancel() { close(); }

bool AddCloudUserDialog::_validate() {
    bool is_valid = true;
    // Marks the field and clears is_valid but does not return early, so one press of OK outlines
    // each missing field. Only emptiness is tested, not the form of a key or an email.
    auto required = [&](QLineEdit* edit) {
        if (edit->text().isEmpty()) {
            set_control_in_valid_(edit);
            is_valid = false;
        } else {
            set_control_valid_(edit);
        }
    };
    // With no profiles both keys are required; with two profiles and the checkbox unticked neither
    // is, so an empty hidden field cannot block OK.
    if (ui->aws_local_profile_combobox->count() == 0 || ui->i_will_enter_my_credentials_checkbox->isChecked()) {
        required(ui->aws_access_key_edit);
        required(ui->aws_secret_key_edit);
    }
    if (ui->create_new_user_checkbox->isChecked()) {
        required(ui->username_edit);
        required(ui->email_edit);
    }
    return is_valid;
}

void AddCloudUserDialog::set_control_valid_(QLineEdit* line_edit) { set_control_valid_state_(line_edit, true); }

void AddCloudUserDialog::set_control_in_valid_(QLineEdit* line_edit) { set_control_valid_state_(line_edit, false); }

void AddCloudUserDialog::set_control_valid_state_(QLineEdit* line_edit, bool is_valid) {
    // An empty style sheet removes the red border, along with any other style set directly on this
    // edit.
    line_edit->setStyleSheet(is_valid ? QString() : QStringLiteral("border: 1px solid red"));
}

// Hiding leaves the typed text in place, so it is still there when the fields are shown again.
void AddCloudUserDialog::_change_visibility_access_key_controls(bool visible) {
    for (QWidget* w : std::initializer_list<QWidget*>{ui->aws_access_key_edit, ui->aws_access_key_label,
                                                      ui->aws_secret_key_edit, ui->aws_secret_key_label})
        w->setVisible(visible);
}

void AddCloudUserDialog::_change_visibility_create_new_user_controls(bool visible) {
    for (QWidget* w : std::initializer_list<QWidget*>{ui->username_edit, ui->username_label, ui->email_edit,
                                                      ui->email_label})
        w->setVisible(visible);
}

void AddCloudUserDialog::_change_visibility_create_user_checkbox(bool visible) {
    ui->create_new_user_checkbox->setVisible(visible);
}

void AddCloudUserDialog::_change_enabled_state_local_profile(bool enabled) {
    ui->aws_local_profile_combobox->setEnabled(enabled);
    ui->aws_local_profile_label->setEnabled(enabled);
}

// Acts on the whole box, so Cancel is disabled together with OK while a job runs.
void AddCloudUserDialog::_change_enabled_state_button_box(bool enabled) { ui->button_box->setEnabled(enabled); }

void AddCloudUserDialog::_show_process_message(const QString& message) {
    ui->process_status_label->setText(message);
    ui->process_status_label->show();
}

void AddCloudUserDialog::_hide_process_message() { ui->process_status_label->hide(); }
