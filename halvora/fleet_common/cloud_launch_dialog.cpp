/*
 * Builds the dialog that collects the settings for a new AWS node and hands them out through const
 * accessors, which give no value where nothing usable is chosen. Choosing a region starts a
 * background fetch of instance templates; the answer is kept in _instance_templates and filtered
 * by the chosen instance type when the template list is filled. The button box is disabled while a
 * fetch runs, and a fetch number tells the latest answer from older ones. The first selections are
 * made before the change handlers are connected, so construction starts its first fetch directly.
 */
#include "fleet_common/cloud_launch_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QIntValidator>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include <halvoracore/settings/core_conf.h>

#include "fleet_common/get_instance_templates_thread.h"
#include "fleet_common/launch_advanced_widget.h"
#include "fleet_common/launch_core_widget.h"
#include "fold_box/collapsible_box.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/thread_manager.h"
#include "shared/app_def.h"
#include "ui_cloud_launch_adv_widget.h"
#include "ui_cloud_launch_core_widget.h"

using namespace halvoracore;

// Builds no widgets. The accessors and handlers use widget pointers that are set in
// _create_widgets, so they may be called only after it has run.
CloudLaunchDialog::CloudLaunchDialog(QWidget* parent, RuntimeContext* runtime_context)
    : HLVDialog(parent, runtime_context) {}

CloudLaunchDialog::~CloudLaunchDialog() = default;

// The widget tree, then the rest of the construction, which needs it.
void CloudLaunchDialog::_create_widgets() {
    setWindowTitle(QStringLiteral("Launch new AWS cloud node"));
    primary_v_layout = new QVBoxLayout(this);
    primary_v_layout->setObjectName(QStringLiteral("primary_v_layout"));
    primary_v_layout->setContentsMargins(12, 12, 12, 12);

    launch_core_widget = new LaunchCoreWidget(this);
    launch_core_widget->setObjectName(QStringLiteral("launch_core_widgets"));
    primary_v_layout->addWidget(launch_core_widget, 0, Qt::AlignTop);

    advanced_options_widget_box = new CollapsibleBox(this, QStringLiteral("Advanced Options"));
    advanced_options_widget = new LaunchAdvancedWidget(this);
    advanced_options_widget->setObjectName(QStringLiteral("advanced_options_widget"));
    advanced_options_v_layout = new QVBoxLayout();
    advanced_options_v_layout->setObjectName(QStringLiteral("advanced_options_v_layout"));
    advanced_options_v_layout->setContentsMargins(10, 0, 0, 0);
    advanced_options_v_layout->addWidget(advanced_options_widget);
    advanced_options_widget_box->setContentLayout(advanced_options_v_layout);
    primary_v_layout->addWidget(advanced_options_widget_box, 1, Qt::AlignTop);
    primary_v_layout->setAlignment(Qt::AlignTop);
    primary_v_layout->addStretch(100);

    button_box = new QDialogButtonBox(this);
    button_box->setObjectName(QStringLiteral("button_box"));
    button_box->setOrientation(Qt::Horizontal);
    button_box->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
    primary_v_layout->addWidget(button_box);

    core_conf = &core_conf_glbl;
    // core_conf, the combo boxes and button_box must exist by now, as the loading steps use them
    // all. Connecting the handlers afterwards keeps the preselection of region and type from
    // starting a second fetch through _region_changed.
    _initialize();
    _create_event_handlers();
    _create_constraints();
    // Absent means that no answer is held; _get_prepared_instance_templates treats this like an
    // empty answer.
    _instance_templates.reset();
    // The type was preselected before _node_type_changed was connected, so the disk size has to be
    // entered here once.
    advanced_options_widget->ui->disk_size_edit->setText(QString::number(CoreDef::DEFAULT_DISK_SIZE_GB));
    advanced_options_widget_box->collapse_layout();
}

// Regions come first because the template fetch reads the selected region. The proposed name ends
// in the latest node number plus one: after node 4 it ends in 5.
void CloudLaunchDialog::_initialize() {
    _load_regions();
    _load_instance_types();
    _get_instance_templates();
    advanced_options_widget->ui->name_edit->setText(AppDef::CLOUD_INSTANCE_DEFAULT_NAME_PREFIX +
                                                    QString::number(core_conf->cloud_latest_node_number() + 1));
}

void CloudLaunchDialog::_load_regions() {
    QComboBox* combo = launch_core_widget->ui->cloud_region_combo;
    // This entry carries no data, so selected_cloud_region_def gives no value while it is current.
    combo->addItem(QStringLiteral("Please select"));
    for (const CloudRegionDef& r : CloudRegions::region_list())
        combo->addItem(r.long_name + QStringLiteral("  [") + r.name + QStringLiteral("] "), QVariant::fromValue(r));
    if (const CloudConfPtr conf = core_conf->get_default_cloud_conf()) {
        const CloudRegionDef wanted = conf->cloud_region_def();
        // Starts at 1 to pass over the placeholder. If the configured region is not in the list,
        // the placeholder stays selected.
        for (int i = 1; i < combo->count(); ++i)
            if (combo->itemData(i).value<CloudRegionDef>() == wanted) {
                combo->setCurrentIndex(i);
                break;
            }
    }
    // _region_changed is not connected yet, so the starting state of Ok has to be set here.
    if (!selected_cloud_region_def()) button_box->button(QDialogButtonBox::Ok)->setEnabled(false);
}

void CloudLaunchDialog::_load_instance_types() {
    QComboBox* combo = launch_core_widget->ui->node_type_combo;
    std::optional<CloudInstanceTypeDef> preferred;
    for (const CloudInstanceTypeDef& t : CloudInstances::instance_type_list()) {
        combo->addItem(QStringLiteral("%1 [vCPU= %2] [GPU= %3] [memory= %4GB]")
                           .arg(t.instance_type)
                           .arg(t.cpu_cores)
                           .arg(t.gpu_cores)
                           .arg(t.memory_gb),
                       QVariant::fromValue(t));
        if (t.instance_type == QLatin1String("t3.small")) preferred = t;
    }
    // Without t3.small in the list the first entry stays current, as QComboBox selects it when it
    // is added.
    if (!preferred) return;
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemData(i).value<CloudInstanceTypeDef>() == *preferred) {
            combo->setCurrentIndex(i);
            break;
        }
}

// The handlers ignore the index they are given and read the current selection through the
// accessors, so the placeholder is handled in one place.
void CloudLaunchDialog::_create_event_handlers() {
    connect(button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(launch_core_widget->ui->cloud_region_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { _region_changed(); });
    connect(launch_core_widget->ui->node_type_combo, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { _node_type_changed(); });
}

// The validator limits typing to 0 to 999 but still lets the field be empty, which is why
// entered_disk_size can return no value. It does not check text set by code.
void CloudLaunchDialog::_create_constraints() {
    advanced_options_widget->ui->disk_size_edit->setValidator(new QIntValidator(0, 999, this));
}

std::optional<CloudRegionDef> CloudLaunchDialog::selected_cloud_region_def() const {
    const QVariant d = launch_core_widget->ui->cloud_region_combo->currentData();
    if (!d.canConvert<CloudRegionDef>()) return std::nullopt;
    return d.value<CloudRegionDef>();
}

std::optional<CloudInstanceTypeDef> CloudLaunchDialog::selected_cloud_instance_type_def() const {
    const QVariant d = launch_core_widget->ui->node_type_combo->currentData();
    if (!d.canConvert<CloudInstanceTypeDef>()) return std::nullopt;
    return d.value<CloudInstanceTypeDef>();
}

// Gives no value while the list is empty, for instance before the first fetch has ended.
std::optional<InstanceTemplate> CloudLaunchDialog::selected_instance_template() const {
    const QVariant d = advanced_options_widget->ui->instance_template_combobox->currentData();
    if (!d.canConvert<InstanceTemplate>()) return std::nullopt;
    return d.value<InstanceTemplate>();
}

// The ok flag separates an empty field, which gives no value, from an entered 0.
std::optional<int> CloudLaunchDialog::entered_disk_size() const {
    bool ok = false;
    const int v = advanced_options_widget->ui->disk_size_edit->text().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

QString CloudLaunchDialog::entered_name() const { return advanced_options_widget->ui->name_edit->text(); }

// ---- the templates ----

void CloudLaunchDialog::_region_changed() {
    if (!selected_cloud_region_def()) {
        button_box->button(QDialogButtonBox::Ok)->setEnabled(false);
        return;
    }
    // Ok gets its own state here, and the fetch then disables the whole box around it. When the
    // box is enabled again, Qt leaves a button that was disabled on its own disabled, so the two
    // states do not overwrite each other.
    button_box->button(QDialogButtonBox::Ok)->setEnabled(true);
    _get_instance_templates();
}

// Replaces whatever disk size stands in the field with the default for the new type. No new fetch
// is needed: the stored templates hold both kinds and are only filtered again.
void CloudLaunchDialog::_node_type_changed() {
    const auto type = selected_cloud_instance_type_def();
    const bool gpu = type && type->gpu_cores > 0;
    advanced_options_widget->ui->disk_size_edit->setText(
        QString::number(gpu ? CoreDef::DEFAULT_DISK_SIZE_GPU_GB : CoreDef::DEFAULT_DISK_SIZE_GB));
    _populate_instance_template_combobox();
}

// Without a default cloud configuration there are no credentials to fetch with, so nothing starts
// and the buttons keep their state.
void CloudLaunchDialog::_get_instance_templates() {
    const CloudConfPtr conf = core_conf->get_default_cloud_conf();
    if (!conf) return;
    // No Qt parent: the dialog may close while AWS keeps the job waiting.
    auto* thread = new GetInstanceTemplatesThread(nullptr, runtime_context, selected_cloud_region_def(),
                                                  conf->cloud_auth(),
                                                  !core_conf->development_settings__use_development_ami());
    // If region A starts fetch 1 and region B fetch 2, answer 1 is dropped whether it arrives
    // before or after answer 2.
    thread->fetch_number = ++latest_fetch_number;
    button_box->setEnabled(false);
    // Turns null when the dialog is destroyed, so a late answer finds no dialog and just the
    // thread object is cleaned up.
    const QPointer<CloudLaunchDialog> dialog = this;
    runtime_context->thread_manager->start_dynamic_thread(thread, [dialog](QThread* t) {
        // deleteLater only schedules the deletion, so the thread's result can still be read in the
        // call below.
        t->deleteLater();
        if (dialog) dialog->_get_instance_templates_finished(static_cast<GetInstanceTemplatesThread*>(t));
    });
}

void CloudLaunchDialog::_get_instance_templates_finished(GetInstanceTemplatesThread* thread) {
    // An earlier region's answer: the latest fetch still runs.
    if (thread && thread->fetch_number != latest_fetch_number) return;
    // Enables the buttons on each way out from here on, including the null thread and an
    // exception. It stands after the check for an older answer, because in that case the box must
    // stay disabled for the fetch still running.
    struct Enable {
        QDialogButtonBox* box;
        ~Enable() {
            if (box) box->setEnabled(true);
        }
    } enable{button_box};
    if (!thread) return;
    _instance_templates = thread->instance_templates;
    _populate_instance_template_combobox();
}

// No value means nothing was fetched, while an empty list means that no template fits the type;
// both leave the combo box empty. Without a selected type the templates for machines without GPU
// are kept.
std::optional<QList<InstanceTemplate>> CloudLaunchDialog::_get_prepared_instance_templates() const {
    if (!_instance_templates || _instance_templates->isEmpty()) return std::nullopt;
    const auto type = selected_cloud_instance_type_def();
    const bool gpu = type && type->gpu_cores > 0;
    QList<InstanceTemplate> kept;
    for (const InstanceTemplate& t : *_instance_templates)
        if (t.is_gpu == gpu) kept << t;
    // Newest first; templates with the same date keep the order in which they were fetched.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const InstanceTemplate& a, const InstanceTemplate& b) { return a.created_date > b.created_date; });
    return kept;
}

void CloudLaunchDialog::_populate_instance_template_combobox() {
    QComboBox* combo = advanced_options_widget->ui->instance_template_combobox;
    // Cleared before the check, so templates of an earlier region do not stay when there is no
    // answer. The first entry added becomes current, which preselects the newest template and
    // drops an earlier choice.
    combo->clear();
    const auto prepared = _get_prepared_instance_templates();
    if (!prepared) return;
    for (const InstanceTemplate& t : *prepared) combo->addItem(t.friendly_name, QVariant::fromValue(t));
}
