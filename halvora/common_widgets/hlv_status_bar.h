#pragma once
// The main window's status bar: messages in the bar or in a floating label
// over the window's bottom-right corner, all hidden again at one deadline.
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QStatusBar>
#include <QTimer>
#include <memory>

#include "runtime_context/runtime_context.h"

class HLVFloatingLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;

protected:
    // Hides the label (its text stays); the press goes no further.
    void mousePressEvent(QMouseEvent* event) override;
};

class HLVStatusBar : public QStatusBar, public IStatusBar {
    Q_OBJECT
public:
    explicit HLVStatusBar(QWidget* parent);
    ~HLVStatusBar() override;

    // Take the place of QStatusBar's operations for callers holding an
    // HLVStatusBar* (the base ones are not virtual).
    void showMessage(const QString& message, int msecs = 0) override;
    void clearMessage() override;

    void showMessage2(const QString& message, int msecs, bool use_floating_label = true) override;
    void set_runtime_context(RuntimeContext* runtime_context) override;
    QStatusBar* status_bar_widget() override;
    void set_timer_to_hide(int msecs);
    void clear_messages_and_hide();
    bool has_messages() const;

    // Set once by the runtime context; until then messages are never hidden by time.
    RuntimeContext* runtime_context = nullptr;
    QLabel* status_label;
    HLVFloatingLabel* floating_status_label;
    QFontMetrics floating_status_font_metrics;
    std::unique_ptr<QTimer> hide_status_bar_timer;
    // Monotonic, so a clock change neither keeps a message up nor drops it early.
    QDeadlineTimer time_to_hide;

protected Q_SLOTS:
    void _on_status_bar_timer();

private:
    void place_floating_label_(const QString& message);
    QPointer<HLVFloatingLabel> floating_guard_;
};
