#pragma once
// A worksheet tab over a small csv file, on the fake main window, with every
// message box recorded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <functional>
#include <QTableView>
#include <QTemporaryDir>

#include "frame_fixture.h"
#include "grid_model/hlv_tm.h"
#include "halvoracore/sources/api_base.h"
#include "halvoracore/worksheet/wsm.h"
#include "sheet_jobs/load_step_jobs.h"
#include "sheet_layout/sheet_layout.h"
#include "sheet_view/sheet_view.h"
#include "test_support.h"

// Runs fn on the next modal dialog of kind D once it shows; the timer
// belongs to owner.
template <class D>
QTimer* on_next_modal(QObject* owner, std::function<void(D*)> fn) {
    auto* timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, [timer, fn] {
        if (auto* d = dynamic_cast<D*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            fn(d);
        }
    });
    timer->start(10);
    return timer;
}

class SheetTest : public FrameTest {
protected:
    void SetUp() override {
        FrameTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        boxes = std::make_unique<halvora_test::MsgBoxRecording>();
    }
    void TearDown() override {
        sheet.reset();
        boxes.reset();
        FrameTest::TearDown();
    }

    QString write_file(const QString& name, const QByteArray& data) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }

    // Opens a worksheet tab on the file and waits for its load.
    SheetView* open_sheet(const QString& path, bool wait = true) {
        sheet = Tab::create<SheetView>(++last_id, QStringLiteral("Sales"), ctx.get(),
                                       std::make_shared<halvoracore::LocalFileConnConf>(path));
        EXPECT_TRUE(sheet->open());
        if (wait) EXPECT_TRUE(halvora_test::wait_until([&] { return sheet->load_finished(); }, 60000));
        return sheet.get();
    }
    SheetView* open_csv(const QByteArray& csv = "a,b,c,d\n1,x,2.5,True\n2,y,3.5,False\n3,z,,True\n") {
        return open_sheet(write_file(QStringLiteral("sales.csv"), csv));
    }

    // Waits until no local step job runs and the tab is ready again.
    bool wait_ready(int ms = 60000) {
        return halvora_test::wait_until(
            [&] {
                return sheet->state == TabState::READY && !(sheet->step_thread && sheet->step_thread->isRunning()) &&
                       sheet->queued_run_count() == 0;
            },
            ms);
    }

    QStringList columns() const { return sheet->column_names(); }
    QStringList step_names() const {
        QStringList out;
        for (const auto& s : sheet->wsm->ws->step_list()) out << halvoracore::step_type_name(s.step_type);
        return out;
    }
    QStringList box_messages() const {
        QStringList out;
        for (const QJsonObject& b : boxes->boxes()) out << b.value("msg").toString();
        return out;
    }

    // Runs fn on the next modal dialog of kind D once it shows.
    template <class D>
    void on_next_dialog(std::function<void(D*)> fn) {
        on_next_modal<D>(win.get(), std::move(fn));
    }

public:
    static halvoracore::Step delete_col(const QString& name) {
        return halvoracore::Step(halvoracore::StepType::DELETE_COLUMNS,
                                 {{halvoracore::StepParam::COLUMN_LIST, QStringList{name}}});
    }

protected:
    QTemporaryDir dir;
    std::unique_ptr<halvora_test::MsgBoxRecording> boxes;
    std::unique_ptr<SheetView> sheet;
    int last_id = 1;
};
