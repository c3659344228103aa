#pragma once
// The settings window: its pages in a tab widget; Save has every page store
// what it shows, Cancel closes without storing.
#include <QList>
#include <QWidget>
#include <functional>
#include <memory>

#include "common_widgets/hlv_dialog.h"
#include "halvoracore/base/cloud_def.h"

class QLabel;
class QVBoxLayout;
class SettingsCloudUserWidget;
class Ui_SettingsDialog;

// One page of the settings window.
class SettingsTab : public QWidget {
    Q_OBJECT
public:
    SettingsTab(QWidget* parent, RuntimeContext* runtime_context);
    // Stores what the page shows.
    virtual void on_save() = 0;

    halvoracore::Logger* logger;
    RuntimeContext* runtime_context;
};

// The "Cloud" page, for one region.
class SettingsFleetPage : public SettingsTab {
    Q_OBJECT
public:
    SettingsFleetPage(QWidget* parent, RuntimeContext* runtime_context, const halvoracore::CloudRegionDef& region,
                      std::function<void()> on_ui_changed);
    void on_save() override;
    void _create_widgets();
    void _cloud_user_list_changed();

    halvoracore::CloudRegionDef region;
    std::function<void()> on_ui_changed;
    QVBoxLayout* main_vertical_layout = nullptr;
    SettingsCloudUserWidget* cloud_user_widget = nullptr;
    // Only while no desktop keyring keeps the secrets: where they are instead.
    QLabel* keyring_note_label = nullptr;
};

class SettingsDialog : public HLVDialog {
    Q_OBJECT
public:
    ~SettingsDialog() override;

    void _initialize_tabs();
    void _add_tab(SettingsTab* tab, const QString& tab_name);
    void _on_ui_changed();

    halvoracore::CloudRegionDef region;
    std::unique_ptr<Ui_SettingsDialog> ui;
    QList<SettingsTab*> tab_list;

protected:
    friend class HLVDialog;
    SettingsDialog(QWidget* parent, RuntimeContext* runtime_context, const halvoracore::CloudRegionDef& region);

private:
    void on_save_();
};
