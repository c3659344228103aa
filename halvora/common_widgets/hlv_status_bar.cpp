/*
 * Shows messages in the bar or in a label floating over the parent, and takes them down after a
 * delay. Both ways of showing lead to set_timer_to_hide, which moves one shared deadline; a
 * repeating timer checks it on each tick and clears both places once it has passed. If the
 * floating label cannot be placed, the bar's own label takes the message.
 */
#include "common_widgets/hlv_status_bar.h"

#include <QMouseEvent>
#include <stdexcept>

#include "shared/app_def.h"
#include "halvoracore/base/log_manager.h"

void HLVFloatingLabel::mousePressEvent(QMouseEvent* event) {
    hide();
    event->accept();
}

HLVStatusBar::HLVStatusBar(QWidget* parent)
    : QStatusBar(parent),
      status_label(new QLabel(this)),
      floating_status_label(new HLVFloatingLabel(parent)),
      floating_status_font_metrics(floating_status_label->font()),
      hide_status_bar_timer(std::make_unique<QTimer>()) {
    status_label->setAlignment(Qt::AlignRight);
    addWidget(status_label, 1);
    floating_status_label->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    // The label is a child of the parent, which may destroy it before the bar; the guard is then
    // null and the destructor's delete does nothing.
    floating_guard_ = floating_status_label;
    connect(hide_status_bar_timer.get(), &QTimer::timeout, this, &HLVStatusBar::_on_status_bar_timer);
}

HLVStatusBar::~HLVStatusBar() {
    hide_status_bar_timer->stop();
    // The label sits on the window, not on the bar; it goes with the bar.
    delete floating_guard_.data();
}

void HLVStatusBar::showMessage(const QString& message, int msecs) {
    QStatusBar::showMessage(message, msecs);
    if (!message.isEmpty()) {
        show();
        set_timer_to_hide(msecs);
    }
}

void HLVStatusBar::place_floating_label_(const QString& message) {
    QWidget* holder = parentWidget();
    if (!holder) throw std::runtime_error("the status bar has no window to float a label over");
    const int msg_width = floating_status_font_metrics.horizontalAdvance(message);
    const int msg_height = floating_status_font_metrics.height();
    floating_status_label->setText(message);
    const QRect screen_rect = holder->window()->geometry();
    const int W = screen_rect.width();
    const int H = screen_rect.height();
    // Only the window's size is used, as a child is placed relative to its parent. In a 1000 x 700
    // window a message measuring 200 x 15 gets x 762, y 675 and size 210 x 20, leaving 28 pixels
    // on the right and 5 below.
    floating_status_label->setGeometry(W - msg_width - 38, H - msg_height - 10, msg_width + 10, msg_height + 5);
    const QColor bg = palette().color(QPalette::Window);
    floating_status_label->setStyleSheet(
        QString("background-color: rgb(%1, %2, %3)").arg(bg.red()).arg(bg.green()).arg(bg.blue()));
    floating_status_label->show();
}

void HLVStatusBar::showMessage2(const QString& message, int msecs, bool use_floating_label) {
    if (use_floating_label) {
        try {
            place_floating_label_(message);
        } catch (...) {
            floating_status_label->clear();
            floating_status_label->hide();
            use_floating_label = false;
            if (AppDef::DEBUG)
                halvoracore::log_manager_glbl.get_logger()->debug("Could not display floating status label", true);
        }
    }
    if (!use_floating_label) {
        status_label->setText(message);
        if (!message.isEmpty()) show();
    }
    // An empty message sets no deadline, so one already running still stands.
    if (!message.isEmpty()) set_timer_to_hide(msecs);
}

void HLVStatusBar::set_timer_to_hide(int msecs) {
    if (!runtime_context) return;
    try {
        // A deadline of -1 would never expire.
        const int ms = qMax(0, msecs);
        time_to_hide = QDeadlineTimer(ms);
        // A running timer keeps its interval; only the deadline moves. With 5000 ms asked at 0 and
        // again at 3000, the deadline is 8000: the tick at 5000 does nothing and the one at 10000
        // hides.
        if (!hide_status_bar_timer->isActive()) hide_status_bar_timer->start(ms);
    } catch (...) {
        clear_messages_and_hide();
    }
}

void HLVStatusBar::_on_status_bar_timer() {
    if (time_to_hide.hasExpired()) {
        clear_messages_and_hide();
        hide_status_bar_timer->stop();
    }
}

void HLVStatusBar::clear_messages_and_hide() {
    clearMessage();
    status_label->clear();
    hide();
    floating_status_label->clear();
    floating_status_label->hide();
}

void HLVStatusBar::clearMessage() {
    QStatusBar::clearMessage();
    status_label->clear();
}

void HLVStatusBar::set_runtime_context(RuntimeContext* runtime_context) { this->runtime_context = runtime_context; }

QStatusBar* HLVStatusBar::status_bar_widget() { return this; }

// A floating message pressed away still counts until it is cleared, because its text stays.
bool HLVStatusBar::has_messages() const {
    return !currentMessage().isEmpty() || !status_label->text().isEmpty() ||
           !floating_status_label->text().isEmpty();
}
