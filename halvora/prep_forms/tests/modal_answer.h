#pragma once
// Answers the next modal dialog of type D that a call opens: a poll timer
// waits for it to become the active modal widget and hands it to `act`,
// which must end its run (accept, reject or done).
#include <QApplication>
#include <QTimer>
#include <functional>
#include <memory>

template <class D>
void answer_next_modal(std::function<void(D*)> act) {
    auto* poll = new QTimer();
    poll->setInterval(5);
    auto ticks = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, [poll, act, ticks] {
        // A dialog that never opens must not leave the timer to a later test.
        if (++*ticks > 1000) {
            poll->stop();
            poll->deleteLater();
            return;
        }
        if (auto* d = qobject_cast<D*>(QApplication::activeModalWidget())) {
            poll->stop();
            poll->deleteLater();
            act(d);
        }
    });
    poll->start();
}
