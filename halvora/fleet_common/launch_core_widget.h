/*
 * Wraps a generated form in a widget that owns it, with the controls reachable through ui.
 */
#pragma once
// The launch dialog's region and machine-type form.
#include <QPointer>
#include <QWidget>
#include <memory>

class Ui_LaunchCoreWidgetBase;

class LaunchCoreWidget : public QWidget {
    Q_OBJECT
public:
    explicit LaunchCoreWidget(QWidget* parent_widget, Qt::WindowFlags f = Qt::WindowFlags());
    ~LaunchCoreWidget() override;

    // Only forward-declared above: code that reaches into it must include the generated header.
    std::unique_ptr<Ui_LaunchCoreWidgetBase> ui;
    QPointer<QWidget> parent_widget;
};
