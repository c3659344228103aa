/*
 * Sets up the generated form on the widget itself.
 */
#include "fleet_common/launch_advanced_widget.h"

#include "ui_cloud_launch_adv_widget.h"

LaunchAdvancedWidget::LaunchAdvancedWidget(QWidget* parent_widget, Qt::WindowFlags f)
    : QWidget(parent_widget, f), ui(std::make_unique<Ui_LaunchAdvancedWidgetBase>()), parent_widget(parent_widget) {
    ui->setupUi(this);
}

// Defaulted here because unique_ptr needs the complete form type to delete it.
LaunchAdvancedWidget::~LaunchAdvancedWidget() = default;
