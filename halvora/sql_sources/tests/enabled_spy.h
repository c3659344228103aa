#pragma once
#include <QEvent>
#include <QList>
#include <QObject>
#include <QPair>
#include <QWidget>

#include "test_support.h"

// Each change of a watched widget's enabled state, with how many message
// boxes had been shown by then.
class EnabledSpy : public QObject {
public:
    explicit EnabledSpy(halvora_test::MsgBoxRecording* boxes) : boxes(boxes) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::EnabledChange)
            seen << qMakePair(static_cast<QWidget*>(o)->isEnabled(), int(boxes->boxes().size()));
        return false;
    }
    halvora_test::MsgBoxRecording* boxes;
    QList<QPair<bool, int>> seen;
};
