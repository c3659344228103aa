/*
 * Fills the widget from its generated form.
 */
#include "fleet_common/launch_core_widget.h"

#include "ui_cloud_launch_core_widget.h"

LaunchCoreWidget::LaunchCoreWidget(QWidget* parent_widget, Qt::WindowFlags f)
    : QWidget(parent_widget, f), ui(std::make_unique<Ui_LaunchCoreWidgetBase>()), parent_widget(parent_widget) {
    ui->setupUi(this);
}

// Defaulted here, where the form type is complete, as unique_ptr requires.
LaunchCoreWidget::~LaunchCoreWidget() = default;
