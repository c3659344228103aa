#pragma once
// The frame the filter texts are checked on (the same one the engine's
// tests build), as the filter dialog sees it: column names, dtype texts and
// each column's distinct values; and a way to answer the pick-value dialog.
#include <QApplication>
#include <QDateTime>
#include <QListWidget>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <map>

#include "prep_forms/pick_value_dialog.h"
#include "ui_pickvaluesdialog.h"

struct SheetColumns {
    QStringList names{"age", "price ]x", "city", "it's", "s", "flag", "when", "dur"};
    QStringList dtypes{"int64", "float64", "object", "category", "string", "bool", "datetime64[ns]",
                       "timedelta64[ns]"};
    std::map<QString, QVariantList> values{
        // unsorted on purpose, missing values included
        {"age", {60, 12, 7, 45, 30}},
        {"price ]x", {100.0, 12.5, QVariant(), 3.0, 7.25}},
        {"city", {"London", QVariant(), "O'Brien", "a\\b", "[x]"}},
        {"when",
         {QDateTime(QDate(2022, 6, 30), QTime(23, 59, 59)), QDateTime(QDate(2020, 1, 1), QTime(0, 0)), QVariant(),
          QDateTime(QDate(2021, 3, 4), QTime(10, 15))}},
    };
    QStringList asked;

    filter_values::UniqueValueProvider provider() {
        return [this](const QString& col, int, filter_values::UniqueValueReceiver receiver) {
            asked << col;
            receiver(values[col]);
        };
    }
};

// Ticks the rows whose texts are given in the next pick-value dialog, then
// presses OK (or Cancel when accept is false).
inline void answer_next_pick(const QStringList& tick, bool accept = true) {
    QTimer::singleShot(0, [tick, accept] {
        auto* d = qobject_cast<PickValueDialog*>(QApplication::activeModalWidget());
        if (!d) return;
        for (int i = 1; i < d->ui->listWidget->count(); ++i) {
            QListWidgetItem* item = d->ui->listWidget->item(i);
            if (tick.contains(item->text())) item->setCheckState(Qt::Checked);
        }
        accept ? d->accept() : d->reject();
    });
}
