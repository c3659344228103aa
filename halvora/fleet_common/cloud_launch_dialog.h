#pragma once
// The modal dialog in which the user describes a new cloud node: region and
// machine type, and under "Advanced Options" the instance template, the disk
// size and the name. The templates of the chosen region come from a fetch
// job; only the latest fetch's result is shown.
#include <QList>
#include <QPointer>
#include <optional>

#include <halvoracore/base/cloud_def.h>

#include "common_widgets/hlv_dialog.h"

class CollapsibleBox;
class GetInstanceTemplatesThread;
class LaunchAdvancedWidget;
class LaunchCoreWidget;
class QDialogButtonBox;
class QThread;
class QVBoxLayout;
namespace halvoracore {
class CoreConf;
}

class CloudLaunchDialog : public HLVDialog {
    Q_OBJECT
public:
    ~CloudLaunchDialog() override;

    std::optional<halvoracore::CloudRegionDef> selected_cloud_region_def() const;
    std::optional<halvoracore::CloudInstanceTypeDef> selected_cloud_instance_type_def() const;
    std::optional<halvoracore::InstanceTemplate> selected_instance_template() const;
    // None when the field holds no whole number.
    std::optional<int> entered_disk_size() const;
    QString entered_name() const;

    // ---- the templates ----
    void _region_changed();
    void _node_type_changed();
    void _get_instance_templates();
    void _get_instance_templates_finished(GetInstanceTemplatesThread* thread);
    std::optional<QList<halvoracore::InstanceTemplate>> _get_prepared_instance_templates() const;
    void _populate_instance_template_combobox();

    QPointer<QVBoxLayout> primary_v_layout;
    QPointer<LaunchCoreWidget> launch_core_widget;
    QPointer<CollapsibleBox> advanced_options_widget_box;
    QPointer<LaunchAdvancedWidget> advanced_options_widget;
    QPointer<QVBoxLayout> advanced_options_v_layout;
    QPointer<QDialogButtonBox> button_box;
    halvoracore::CoreConf* core_conf = nullptr;
    std::optional<QList<halvoracore::InstanceTemplate>> _instance_templates;
    // The number of the latest fetch started.
    quint64 latest_fetch_number = 0;

protected:
    friend class HLVDialog;
    CloudLaunchDialog(QWidget* parent, RuntimeContext* runtime_context);
    void _create_widgets() override;
    void _initialize();
    void _load_regions();
    void _load_instance_types();
    void _create_event_handlers();
    void _create_constraints();
};
