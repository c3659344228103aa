/*
 * Shows the stored cloud accounts in a combo box and keeps the labels below in step with the
 * chosen one. Control runs through refresh_ui(), which picks one of two group boxes by whether
 * accounts are stored, and through the combo's index signal, which fills the labels or, on the
 * create entry, opens the add dialog. Accounts and the default index live in the shared
 * core_conf_glbl, so they are read again after the dialog or a save. The item data of an account
 * is its list index, and save() stores that number.
 */
#include "preferences_window/settings_cloud_user_widget.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>

#include "account_wizard/add_cloud_user_dialog.h"
#include "runtime_context/context_services.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "halvoracore/settings/core_conf.h"
#include "runtime_context/runtime_context.h"
#include "ui_settings_cloud_user_widget.h"

using namespace halvoracore;

namespace {

// First and last three characters around "..."; empty for a key of at most
// six, so no earlier account's key stays on screen.
QString masked(const QString& key) {
    if (key.size() <= 6) return QString();
    // At least seven characters are left here, so the two triples never overlap: 1234567 becomes
    // 123...567.
    return key.left(3) + QStringLiteral("...") + key.right(3);
}

}  // namespace

SettingsCloudUserWidget::SettingsCloudUserWidget(QWidget* parent, RuntimeContext* runtime_context,
                                                 const CloudRegionDef& region,
                                                 std::function<void()> cloud_user_list_changed)
    : QWidget(parent),
      logger(log_manager_glbl.get_logger()),
      runtime_context(runtime_context),
      region(region),
      cloud_user_list_changed(std::move(cloud_user_list_changed)),
      core_conf(&core_conf_glbl),
      ui(std::make_unique<Ui_SettingsCloudUserWidget>()) {
    ui->setupUi(this);
    // Connected before refresh_ui(): the first item added to the empty combo becomes current and
    // fires this signal, which is what fills the labels at the start.
    connect(ui->config_combobox, qOverload<int>(&QComboBox::currentIndexChanged), this,
            guard([this](int) { selected_cloud_config_changed_(); }));
    connect(ui->create_user_button, &QPushButton::clicked, this, guard([this](bool) { show_add_cloud_user_dialog_(); }));
    refresh_ui();
}

// Defined here because the header only forward-declares Ui_SettingsCloudUserWidget, and unique_ptr
// needs the complete type to delete it.
SettingsCloudUserWidget::~SettingsCloudUserWidget() = default;

void SettingsCloudUserWidget::refresh_ui() {
    if (core_conf->cloud_config_list().isEmpty())
        prepare_ui_for_new_user_();
    else
        prepare_ui_for_existing_user_();
}

void SettingsCloudUserWidget::save() {
    // Must come before the region step, which reads the new default back from core_conf. With an
    // empty combo this stores no index.
    core_conf->set_cloud__default_config_index(get_selected_cloud_user_list_index_());
    save_current_region_();
}

void SettingsCloudUserWidget::save_current_region_() {
    const CloudConfPtr conf = core_conf->get_default_cloud_conf();
    if (conf && runtime_context && runtime_context->signals)
        runtime_context->signals->on_cloud_set_current_region(conf->cloud_region_def());
}

void SettingsCloudUserWidget::show_add_cloud_user_dialog_() {
    std::unique_ptr<AddCloudUserDialog> dialog(
        HLVDialog::create<AddCloudUserDialog>(this, runtime_context, region));
    // A cancelled dialog leaves the page as it is and calls nobody back.
    if (!dialog->exec()) return;
    const CloudConfPtr def = core_conf->get_default_cloud_conf();
    logger->debug(QStringLiteral("User Saved : ") + (def ? def->user_name : QStringLiteral("(none)")));
    // Refresh first, so that a callback that resizes the window measures the group box now
    // visible.
    refresh_ui();
    if (cloud_user_list_changed) cloud_user_list_changed();
}

void SettingsCloudUserWidget::prepare_ui_for_new_user_() {
    set_new_user_controls_visible_(true);
    set_existing_user_controls_visible_(false);
}

void SettingsCloudUserWidget::prepare_ui_for_existing_user_() {
    populate_cloud_config_combobox_();
    set_new_user_controls_visible_(false);
    set_existing_user_controls_visible_(true);
}

void SettingsCloudUserWidget::set_new_user_controls_visible_(bool visible) {
    ui->new_user_group_box->setVisible(visible);
}

void SettingsCloudUserWidget::set_existing_user_controls_visible_(bool visible) {
    ui->existing_user_group_box->setVisible(visible);
}

void SettingsCloudUserWidget::populate_cloud_config_combobox_() {
    // Clearing fires the index signal with -1, which the handler ignores because no item is
    // selected.
    ui->config_combobox->clear();
    std::optional<int> default_position;
    const std::optional<int> default_index = core_conf->cloud__default_config_index();
    const QList<CloudConfPtr> list = core_conf->get_cloud_config_list();
    for (int i = 0; i < list.size(); ++i) {
        QString text = list[i]->user_name + QStringLiteral("-") + list[i]->account_id;
        // An empty optional equals no number, so without a default nothing is marked; the same
        // goes for an index such as 5 in a list of three.
        if (default_index == i) {
            text += QStringLiteral("- (Default)");
            default_position = i;
        }
        ui->config_combobox->addItem(text, i);
    }
    // Added last, so that with accounts present it never becomes current by being the first item.
    ui->config_combobox->addItem(CREATE_NEW_TEXT, CREATE_NEW_DATA);
    if (default_position && *default_position != 0) ui->config_combobox->setCurrentIndex(*default_position);
}

void SettingsCloudUserWidget::selected_cloud_config_changed_() {
    const std::optional<int> position = get_selected_cloud_user_list_index_();
    if (!position) return;
    if (*position == CREATE_NEW_DATA) {
        // Leaves the create entry before the dialog opens, so that picking it again after a cancel
        // is a change of index and fires the signal.
        set_cloud_combo_default_index_();
        show_add_cloud_user_dialog_();
        return;
    }
    const QList<QVariantMap> stored = core_conf->cloud_config_list();
    if (*position < 0 || *position >= stored.size()) return;  // the list changed under the combo
    const CloudConfPtr conf = CoreConf::from_conf_dict(stored[*position]);
    ui->profile_value_label->setText(conf->profile);
    ui->account_id_value_label->setText(conf->account_id);
    ui->username_value_label->setText(conf->user_name);
    ui->access_key_value_label->setText(masked(conf->access_key));
    ui->secret_key_value_label->setText(masked(conf->secret_key));
}

void SettingsCloudUserWidget::set_cloud_combo_default_index_() {
    const std::optional<int> index = core_conf->cloud__default_config_index();
    if (!index || *index < 0) return;
    // Blocked so that the move back to the default does not re-enter the selection handler; the
    // guard restores the earlier state on leaving.
    const bool was_blocked = ui->config_combobox->blockSignals(true);
    const auto unblock = qScopeGuard([&] { ui->config_combobox->blockSignals(was_blocked); });
    ui->config_combobox->setCurrentIndex(*index);
}

std::optional<int> SettingsCloudUserWidget::get_selected_cloud_user_list_index_() const {
    // Without this check an empty combo's invalid data would convert to 0 and pass for the first
    // account.
    if (ui->config_combobox->currentIndex() < 0) return std::nullopt;
    return ui->config_combobox->currentData().toInt();
}
