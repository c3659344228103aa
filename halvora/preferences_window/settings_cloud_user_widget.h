#pragma once
// The Cloud page's account selector: the stored cloud accounts with the
// default marked and the chosen one's details (keys masked), the entry that
// adds an account, and save(), which makes the chosen one the default and
// announces its region.
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "halvoracore/base/cloud_def.h"

class RuntimeContext;
class Ui_SettingsCloudUserWidget;
namespace halvoracore {
class CoreConf;
class Logger;
}  // namespace halvoracore

class SettingsCloudUserWidget : public QWidget {
    Q_OBJECT
public:
    SettingsCloudUserWidget(QWidget* parent, RuntimeContext* runtime_context, const halvoracore::CloudRegionDef& region,
                            std::function<void()> cloud_user_list_changed);
    ~SettingsCloudUserWidget() override;

    void save();
    void refresh_ui();

    // The combo's text of the create entry, and its item data.
    static inline const QString CREATE_NEW_TEXT = QStringLiteral(" (+) Create New  ");
    static constexpr int CREATE_NEW_DATA = -1;

    halvoracore::Logger* logger;
    RuntimeContext* runtime_context;
    halvoracore::CloudRegionDef region;
    std::function<void()> cloud_user_list_changed;
    halvoracore::CoreConf* core_conf;
    std::unique_ptr<Ui_SettingsCloudUserWidget> ui;

private:
    void save_current_region_();
    void show_add_cloud_user_dialog_();
    void prepare_ui_for_new_user_();
    void prepare_ui_for_existing_user_();
    void set_new_user_controls_visible_(bool visible);
    void set_existing_user_controls_visible_(bool visible);
    void populate_cloud_config_combobox_();
    void selected_cloud_config_changed_();
    void set_cloud_combo_default_index_();
    std::optional<int> get_selected_cloud_user_list_index_() const;
};
