/*
 * Checks the dialog that lists a column's unique values, and the helpers that quote and classify
 * filter values. The dialog is given a provider function, which it calls on creation with the
 * column, a row limit and a receiver; the list is filled when that receiver is called, at once or
 * later. Row 0 is Select All, so value i of the sorted list sits on row i + 1.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QPushButton>
#include <cmath>
#include <limits>
#include <memory>

#include "halvoracore/worksheet/steps.h"
#include "prep_forms/filter_values.h"
#include "prep_forms/pick_value_dialog.h"
#include "shared/app_def.h"
#include "test_support.h"
#include "ui_pickvaluesdialog.h"

using halvora_test::MsgBoxRecording;

namespace {

QStringList rows(PickValueDialog* d) {
    QStringList out;
    for (int i = 0; i < d->ui->listWidget->count(); ++i) out << d->ui->listWidget->item(i)->text();
    return out;
}

// The provider answers before it returns, so the dialog is already filled when the caller gets it.
// `values` is captured by copy and does not depend on the caller's list living on.
std::unique_ptr<PickValueDialog> open_with(const QVariantList& values) {
    return std::unique_ptr<PickValueDialog>(HLVDialog::create<PickValueDialog>(
        nullptr, nullptr,
        [values](const QString&, int, filter_values::UniqueValueReceiver r) { r(values); }, "c"));
}

}  // namespace

TEST(PickValueDialog, SortsMixedAndMissingValuesAndListsBlanksFirst) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        QVariantList values;
        QStringList want;
    };
    // Expected texts follow Python's way of writing values: 3.0 keeps its decimal, while 1e16
    // becomes 1e+16. A null and a NaN each get their own Blank row. The time values count
    // nanoseconds, so 1500000000 is 1.5 seconds, and minus one second reads as -1 days plus
    // 23:59:59. A timestamp with an empty zone shows no offset.
    const Row table[] = {
        {{10, 2}, {"Select All", "2", "10"}},
        {{2.5, 10, -1}, {"Select All", "-1", "2.5", "10"}},
        {{1e-05, 100000.0, 3.0, 1e16}, {"Select All", "1e-05", "3.0", "100000.0", "1e+16"}},
        {{"b", QVariant(), "a", nan}, {"Select All", "Blank", "Blank", "a", "b"}},
        // mixed kinds never fail to sort
        {{"x", 3, QDateTime(QDate(2021, 3, 4), QTime(10, 15)), true, QVariant()},
         {"Select All", "Blank", "1", "3", "2021-03-04 10:15:00", "x"}},
        {{}, {"Select All"}},
        // the core's own time values
        {{QVariant::fromValue(halvoracore::HLVTimedelta{86400LL * 1000000000LL}),
          QVariant::fromValue(halvoracore::HLVTimedelta{-1000000000LL}),
          QVariant::fromValue(halvoracore::HLVTimedelta{1500000000LL})},
         {"Select All", "-1 days +23:59:59", "0 days 00:00:01.500000", "1 days 00:00:00"}},
        {{QVariant::fromValue(halvoracore::HLVTimestamp{1614852900LL * 1000000000LL, ""}),
          QVariant::fromValue(halvoracore::HLVTimestamp{1577836800LL * 1000000000LL, "UTC"})},
         {"Select All", "2020-01-01 00:00:00+00:00", "2021-03-04 10:15:00"}},
    };
    for (const Row& r : table) {
        auto d = open_with(r.values);
        EXPECT_EQ(rows(d.get()), r.want);
        // The title counts the values handed over, blanks included and Select All not, so an empty
        // list gives 0.
        EXPECT_EQ(d->windowTitle(), QStringLiteral("col[c] (%1 unique values)").arg(r.values.size()));
        EXPECT_TRUE(d->ui->buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    }
}

TEST(PickValueDialog, WaitsForValuesThatArriveLater) {
    filter_values::UniqueValueReceiver later;
    QString asked_for;
    int asked_rows = 0;
    std::unique_ptr<PickValueDialog> d(HLVDialog::create<PickValueDialog>(
        nullptr, nullptr,
        [&](const QString& col, int n, filter_values::UniqueValueReceiver r) {
            asked_for = col;
            asked_rows = n;
            // Keeping the receiver instead of calling it holds the dialog in its loading state,
            // with one placeholder row and OK disabled.
            later = r;
        },
        "city"));
    EXPECT_EQ(asked_for, "city");
    EXPECT_EQ(asked_rows, AppDef::MAX_UNIQUE_VALUES_TO_GET);
    EXPECT_EQ(rows(d.get()), QStringList{"Calculating unique values"});
    EXPECT_EQ(d->windowTitle(), "Loading unique values for city..");
    EXPECT_FALSE(d->ui->buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    later({"Paris"});
    EXPECT_EQ(rows(d.get()), QStringList({"Select All", "Paris"}));
    EXPECT_TRUE(d->ui->buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    // an answer after the dialog has gone reaches nothing
    d.reset();
    // No expectation follows because the call itself is the check: `later` still holds the
    // receiver although the dialog it was made for is destroyed.
    later({"Rome"});
}

TEST(PickValueDialog, SelectAllTicksAndUnticksEveryValue) {
    auto d = open_with({"a", "b", "c"});
    QListWidget* list = d->ui->listWidget;
    // One value is ticked beforehand so that Select All starts from a mixed list.
    list->item(2)->setCheckState(Qt::Checked);
    list->item(0)->setCheckState(Qt::Checked);
    // setCheckState() does not emit itemClicked, so the click is emitted by hand after the state
    // is set, the order in which the dialog would see a real one.
    Q_EMIT list->itemClicked(list->item(0));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(list->item(i)->checkState(), Qt::Checked);
    list->item(0)->setCheckState(Qt::Unchecked);
    Q_EMIT list->itemClicked(list->item(0));
    for (int i = 1; i < 4; ++i) EXPECT_EQ(list->item(i)->checkState(), Qt::Unchecked);
    // every value ticked one by one leaves Select All as it was
    for (int i = 1; i < 4; ++i) {
        list->item(i)->setCheckState(Qt::Checked);
        Q_EMIT list->itemClicked(list->item(i));
    }
    EXPECT_EQ(list->item(0)->checkState(), Qt::Unchecked);
}

TEST(PickValueDialog, TheLimitIsSaidOnceReached) {
    // One below the limit and exactly at it: reaching the limit is enough for the message, nothing
    // has to exceed it.
    for (int n : {AppDef::MAX_UNIQUE_VALUES_TO_GET - 1, AppDef::MAX_UNIQUE_VALUES_TO_GET}) {
        // Created before the dialog, since the message appears while the dialog is being filled,
        // and anew for each size so the counts do not add up.
        MsgBoxRecording rec;
        QVariantList values;
        values.reserve(n);
        for (int i = 0; i < n; ++i) values << i;
        auto d = open_with(values);
        EXPECT_EQ(d->ui->listWidget->count(), n + 1);
        if (n < AppDef::MAX_UNIQUE_VALUES_TO_GET) {
            EXPECT_TRUE(rec.boxes().isEmpty());
        } else {
            ASSERT_EQ(rec.boxes().size(), 1);
            EXPECT_EQ(rec.boxes()[0]["msg"].toString(),
                      "c column has many unique values.\nOnly displaying first 50000.");
        }
    }
}

TEST(FilterValues, QuotingAndNumbers) {
    EXPECT_EQ(filter_values::quote("O'Brien \\ x"), "'O\\'Brien \\\\ x'");
    for (const char* yes : {"5", "-5", "+5", "3.5", ".5", "5.", "1e5", "1E-05", " 7 "})
        EXPECT_TRUE(filter_values::reads_as_number(yes)) << yes;
    // Words such as nan and inf are refused although Python's float() would take them, and so is a
    // number followed by more text.
    for (const char* no : {"", "abc", "1,5", "nan", "inf", "5 or 1", "0x10", "1e", "--5"})
        EXPECT_FALSE(filter_values::reads_as_number(no)) << no;
    // BLANK may stand among the numbers, but a single other word makes the whole list fail.
    EXPECT_TRUE(filter_values::is_number_list("[1, -2.5, BLANK]"));
    EXPECT_FALSE(filter_values::is_number_list("[1, x]"));
    using K = filter_values::ValueKind;
    // The interval type has int64 in its name and is still quoted, so looking for "int" anywhere
    // in the text would not do. The capitalised Int64 and boolean are pandas' nullable types and
    // count like the plain ones.
    const std::pair<const char*, K> kinds[] = {
        {"int64", K::Number},  {"Int64", K::Number},   {"uint8", K::Number},    {"float32", K::Number},
        {"bool", K::Bool},     {"boolean", K::Bool},   {"object", K::Quoted},   {"category", K::Quoted},
        {"string", K::Quoted}, {"datetime64[ns]", K::Quoted}, {"timedelta64[ns]", K::Quoted},
        {"interval[int64, right]", K::Quoted},
    };
    for (const auto& [dtype, kind] : kinds) EXPECT_EQ(filter_values::kind_of_dtype(dtype), kind) << dtype;
}
