#pragma once
// The launch dialog's template, disk size and name form (its "Advanced Options").
#include <QPointer>
#include <QWidget>
#include <memory>

class Ui_LaunchAdvancedWidgetBase;

class LaunchAdvancedWidget : public QWidget {
    Q_OBJECT
public:
    explicit LaunchAdvancedWidget(QWidget* parent_widget, Qt::WindowFlags f = Qt::WindowFlags());
    ~LaunchAdvancedWidget() override;

    std::unique_ptr<Ui_LaunchAdvancedWidgetBase> ui;
    QPointer<QWidget> parent_widget;
};
