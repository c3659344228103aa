/*
 * Drives a chart page through its form, drawing job, canvas, toolbar and dialogs, and checks the
 * view history, limit texts and coordinate texts on their own without a page. A page test first
 * arms answer_graph_dialog, then calls open(), which takes the form's answer and starts the
 * drawing job. The job's end reaches the page through the event loop, so the tests wait on the
 * page's state or the canvas image before they read results. Views and settings are read from the
 * ChartImage on the canvas, while eval_ax_text asks the matplotlib axes themselves.
 */
#include <QApplication>
#include <QDoubleSpinBox>
#include <QTest>
#include <QFileInfo>
#include <QLabel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMouseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <functional>

#include "chart_fixture.h"
#include "event_hub/event_hub.h"
#include "chart_page/chart_canvas.h"
#include "chart_page/chart_jobs.h"
#include "chart_page/chart_page.h"
#include "chart_page/chart_tool_dialogs.h"
#include "chart_page/chart_view_history.h"
#include "chart_page/graph_drawer_thread.h"
#include "ui_graphdialog.h"

using halvora_test::DialogScript;
using halvora_test::MsgBoxRecording;
using halvora_test::wait_until;

namespace {

// Answers the next chart dialog: fill() sets it up, then OK (or Cancel).
void answer_graph_dialog(std::function<void(GraphDialog&)> fill, bool accept = true) {
    // open() returns only once the form is answered, so the answer has to be armed beforehand; the
    // timer ticks inside the dialog's own event loop.
    auto* poll = new QTimer();
    QObject::connect(poll, &QTimer::timeout, [poll, fill, accept] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* d = qobject_cast<GraphDialog*>(w);
            if (!d || !d->isVisible()) continue;
            // Stopped before fill and accept run, so a later tick cannot answer the same dialog
            // twice. The timer is in the middle of emitting timeout here, hence deleteLater rather
            // than delete.
            poll->stop();
            poll->deleteLater();
            if (fill) fill(*d);
            accept ? d->accept() : d->reject();
            return;
        }
    });
    // A tick that finds no visible GraphDialog does nothing, and the search goes on 10 ms later.
    poll->start(10);
}

// Both columns are numeric, and the title is checked again later on the axes and in the axes
// dialog, so a change here must be carried into those tests.
void plot_form(GraphDialog& d) {
    d.ui->graphTypeComboBox->setCurrentText("Plot");
    d.ui->xAxisComboBox->setCurrentText("sales");
    d.ui->yAxisComboBox->setCurrentText("qty");
    d.ui->titleLineEdit->setText("Sales and qty");
}

}  // namespace

// Builds pages on small_frame and makes the Settings action follow the page's requests, so the
// tests can see toolbar and action trade places.
class ChartPageTest : public ChartTest {
protected:
    // The column names and the types after them are parallel lists in the order of small_frame's
    // columns; a column added there needs an entry in both.
    std::unique_ptr<ChartPage> make_page() {
        return Tab::create<ChartPage>(7, QStringLiteral("sheet_graph"), ctx.get(), small_frame(),
                                      QStringLiteral("sheet"), QStringList{"region", "sales", "qty", "grade"},
                                      QStringList{"object", "float64", "int64", "int64"}, QStringList{});
    }
    void SetUp() override {
        // The base set-up goes first, because the connection below uses ctx and win.
        ChartTest::SetUp();
        // stands in for the main window's Settings, Help and About actions
        ctx->signals->connect_to_on_main_frame_toggle_toolbar_settings_action_visibility(
            [this](bool visible) { win->action_settings->setVisible(visible); }, win.get());
    }
    // READY means that the job's end was handled, not that the drawing succeeded: a failed drawing
    // gets there too. Tests that need a chart must also look at the image.
    bool drawn(ChartPage& page) {
        return wait_until([&] { return page.state == TabState::READY; }, 20000);
    }
};

TEST_F(ChartPageTest, TheFormsLayerIsDrawnTitledAndShown) {
    auto page = make_page();
    answer_graph_dialog(plot_form);
    ASSERT_TRUE(page->open());
    // The job's end is queued to this thread and no events run between open() and this line, so
    // the state is still PROCESSING however fast the drawing was.
    EXPECT_EQ(page->state, TabState::PROCESSING);
    EXPECT_TRUE(win->toolBarArea(page->nav_toolbar) == Qt::TopToolBarArea);
    EXPECT_FALSE(win->action_settings->isVisible());
    ASSERT_TRUE(drawn(*page));
    EXPECT_EQ(page->layer_struct.size(), 1);
    EXPECT_FALSE(page->figure_canvas->image().is_null());
    // inked_pixels looks at every second pixel in both directions, so the count is of samples that
    // differ from the background, not of all drawn pixels.
    EXPECT_GT(inked_pixels(page->figure_canvas->image()), 20);
    EXPECT_EQ(eval_ax_text(*page->figure, "(ax.get_title(), ax.get_xlabel(), ax.get_ylabel())"),
              "('Sales and qty', 'sales', 'qty')");

    // the toolbar follows the page's focus
    page->lost_focus();
    EXPECT_TRUE(page->nav_toolbar->isHidden());
    EXPECT_TRUE(win->action_settings->isVisible());
    page->gained_focus();
    EXPECT_FALSE(page->nav_toolbar->isHidden());
    EXPECT_FALSE(win->action_settings->isVisible());

    // Held in a QPointer because the toolbar is destroyed below, and a plain pointer could not
    // tell.
    QPointer<QToolBar> bar = page->nav_toolbar;
    page->delete_tab();
    EXPECT_EQ(win->toolBarArea(bar), Qt::NoToolBarArea);
    // deleteLater only posts an event, and the test is not inside a running event loop, so the
    // deferred deletes are delivered by hand before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(bar.isNull());
    EXPECT_FALSE(page->figure);
}

TEST_F(ChartPageTest, CancelledDialogLeavesEverythingAsItWas) {
    MsgBoxRecording rec;
    auto page = make_page();
    answer_graph_dialog(plot_form, false);
    EXPECT_FALSE(page->open());
    // A cancelled form ends open() before a drawing job exists, so there is nothing to wait for
    // here.
    EXPECT_FALSE(page->graph_drawer_thread);
    EXPECT_TRUE(page->nav_toolbar->isHidden());
    EXPECT_TRUE(win->action_settings->isVisible());
    EXPECT_TRUE(rec.boxes().isEmpty());
    page->delete_tab();
}

TEST_F(ChartPageTest, FailedDrawingIsReportedAndThePageStays) {
    MsgBoxRecording rec;
    auto page = make_page();
    // The form accepts the unknown colour as plain text; it is the drawing that fails on it. That
    // is why open() still returns true below and the error arrives later.
    answer_graph_dialog([](GraphDialog& d) {
        d.ui->graphTypeComboBox->setCurrentText("Bar");
        d.ui->xAxisComboBox->setCurrentText("region");
        d.ui->yAxisComboBox->setCurrentText("sales");
        d.ui->additionalFeaturesTextEdit->setPlainText("color=notacolour");
    });
    ASSERT_TRUE(page->open());
    ASSERT_TRUE(drawn(*page));
    // Waited for separately, since READY alone does not show that the message box has been
    // recorded.
    ASSERT_TRUE(wait_until([&] { return !rec.boxes().isEmpty(); }));
    EXPECT_TRUE(rec.boxes()[0].value("msg").toString() == "Could not draw graph")
        << QJsonDocument(rec.boxes()[0]).toJson().toStdString();
    // A failed drawing leaves no image, so the canvas stays without a chart.
    EXPECT_TRUE(page->figure_canvas->image().is_null());
    page->delete_tab();
}

TEST_F(ChartPageTest, ClosingWhileDrawingStopsTheJobFirst) {
    auto page = make_page();
    // a long frame keeps the job busy
    {
        // The lock lasts only for this block, because the worker needs the GIL to draw once open()
        // has started it. It is declared before scope so that the dictionary is destroyed while
        // the GIL is still held.
        halvoracore::Gil gil;
        py::dict scope;
        py::exec("import numpy as np, pandas as pd\n"
                 "df = pd.DataFrame({'sales': np.random.default_rng(1).random(3_000_000), 'qty': np.arange(3_000_000)})\n",
                 scope);
        // Replaces the small frame before open() hands the data to the job. The new frame needs
        // just the two columns that plot_form picks.
        page->df = halvoracore::DataFrameHandle::from_borrowed(scope["df"].ptr());
    }
    answer_graph_dialog(plot_form);
    ASSERT_TRUE(page->open());
    // Taken before delete_tab, which may clear the page's own pointer or let the job be deleted.
    QPointer<GraphDrawerThread> job = page->graph_drawer_thread;
    page->delete_tab();
    EXPECT_FALSE(page->figure);
    EXPECT_TRUE(page->figure_canvas.isNull());
    // Either outcome counts as stopped: the thread object is gone, or it is still there but no
    // longer running.
    ASSERT_TRUE(wait_until([&] { return job.isNull() || !job->isRunning(); }, 20000));
    EXPECT_NE(page->state, TabState::READY);  // its result was dropped
}

TEST_F(ChartPageTest, NavigationAndSaving) {
    MsgBoxRecording rec;
    auto page = make_page();
    answer_graph_dialog(plot_form);
    ASSERT_TRUE(page->open());
    ASSERT_TRUE(drawn(*page));
    ChartCanvas& canvas = *page->figure_canvas;
    // A copy of the image as first drawn; Back and Home are later measured against its limits.
    const ChartImage first = canvas.image();

    // a rectangle over the left half of the axes zooms into it
    const QRectF ax = first.axes_rect;
    // Two pixels inside the corner, so that the press falls within the axes and not on their edge.
    const QPoint from = ax.topLeft().toPoint() + QPoint(2, 2);
    const QPoint to(int(ax.center().x()), int(ax.bottom()) - 2);
    auto zoom = canvas.zoom_view(from, to);
    ASSERT_TRUE(zoom.has_value());
    // The rectangle ends at the middle of the axes, so the new right limit is the middle of the
    // old range. The 2% of slack covers the rounding to whole pixels.
    EXPECT_NEAR(zoom->x1, (first.x0 + first.x1) / 2, (first.x1 - first.x0) * 0.02);
    // A drag of two pixels is too small to be a zoom and gives no view.
    EXPECT_FALSE(canvas.zoom_view(from, from + QPoint(2, 2)).has_value());
    page->zoom_action->trigger();
    QMouseEvent press(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent delivers at once, but the redraw it leads to finishes later, hence the wait on the
    // image.
    QApplication::sendEvent(&canvas, &press);
    QApplication::sendEvent(&canvas, &release);
    ASSERT_TRUE(wait_until([&] { return canvas.image().x1 < first.x1 - 0.1; }, 20000));
    EXPECT_NEAR(canvas.image().x1, zoom->x1, 1e-9);

    // pan: a drag of a quarter of the axes' width moves the view by a quarter
    const ChartImage zoomed = canvas.image();
    // The chart follows the pointer, so a drag to the right lowers both x limits: with a view of 1
    // to 3, a quarter of the width moves it to 0.5 to 2.5. The drag is purely horizontal, so y
    // must not change at all.
    auto pan = canvas.pan_view(QPoint(100, 100), QPoint(100 + int(zoomed.axes_rect.width() / 4), 100));
    ASSERT_TRUE(pan.has_value());
    EXPECT_NEAR(pan->x0, zoomed.x0 - (zoomed.x1 - zoomed.x0) / 4, (zoomed.x1 - zoomed.x0) * 0.01);
    EXPECT_DOUBLE_EQ(pan->y0, zoomed.y0);

    // the zoom is kept in the view history that Back and Forward walk
    EXPECT_TRUE(page->back_action->isEnabled());
    EXPECT_FALSE(page->forward_action->isEnabled());
    page->back_action->trigger();
    ASSERT_TRUE(wait_until([&] { return canvas.image().x1 == first.x1; }, 20000));
    EXPECT_FALSE(page->back_action->isEnabled());
    EXPECT_TRUE(page->forward_action->isEnabled());
    page->forward_action->trigger();
    ASSERT_TRUE(wait_until([&] { return canvas.image().x1 == zoomed.x1; }, 20000));
    EXPECT_EQ(canvas.image().x0, zoomed.x0);

    // a pan drag adds the view it ended on
    page->pan_action->trigger();
    // Pan and zoom exclude each other; switching one on releases the other.
    EXPECT_FALSE(page->zoom_action->isChecked());
    const QPoint mid = zoomed.axes_rect.center().toPoint();
    QMouseEvent grab(QEvent::MouseButtonPress, mid, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent drop(QEvent::MouseButtonRelease, mid + QPoint(40, 0), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&canvas, &grab);
    QApplication::sendEvent(&canvas, &drop);
    ASSERT_TRUE(wait_until([&] { return canvas.image().x0 < zoomed.x0 - 1e-9; }, 20000));
    // The entries are the drawn view, the zoomed one and the panned one. Going back and forward in
    // between moved the position without adding any.
    EXPECT_EQ(page->view_history.size(), 3);
    EXPECT_FALSE(page->forward_action->isEnabled());

    // Home shows the chart as drawn and keeps the history ahead of it
    page->home_action->trigger();
    ASSERT_TRUE(wait_until([&] { return canvas.image().x1 == first.x1; }, 20000));
    EXPECT_EQ(canvas.image().x0, first.x0);
    EXPECT_TRUE(page->forward_action->isEnabled());
    EXPECT_FALSE(page->back_action->isEnabled());

    // the data coordinates under the pointer, as matplotlib writes them
    const ChartImage home = canvas.image();
    const QPointF at = home.axes_rect.topLeft() + QPointF(home.axes_rect.width() * 0.3, home.axes_rect.height() * 0.6);
    QMouseEvent hover(QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&canvas, &hover);
    // Pixels count downwards while data y grows upwards, so a point 0.6 of the way down lies 0.4
    // of the way up the y range.
    const double x = home.x0 + 0.3 * (home.x1 - home.x0), y = home.y0 + 0.4 * (home.y1 - home.y0);
    EXPECT_EQ(page->coordinates_label->text().toStdString(),
              eval_ax_text(*page->figure, "ax.format_coord(" + std::to_string(x) + ", " + std::to_string(y) + ")"));
    // This point is in the margin outside the axes, where there are no coordinates to show and the
    // label is emptied.
    QMouseEvent away(QEvent::MouseMove, QPointF(2, 2), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&canvas, &away);
    EXPECT_TRUE(page->coordinates_label->text().isEmpty());

    QTemporaryDir dir;
    DialogScript script;
    // The three paths answer the first three saves and the null answers the fourth, one answer for
    // each pass of the loop below.
    for (const char* name : {"chart.png", "chart.svg", "chart"}) script.answer(dir.filePath(name));
    script.answer(QJsonValue::Null);
    for (int n = 0; n < 4; ++n) {
        page->save_action->trigger();
        // One save is finished before the next is triggered; processEvents then lets its queued
        // end be handled.
        ASSERT_TRUE(wait_until([&] { return !page->save_thread || !page->save_thread->isRunning(); }, 20000));
        QCoreApplication::processEvents();
    }
    QFile png(dir.filePath("chart.png"));
    ASSERT_TRUE(png.open(QIODevice::ReadOnly));
    EXPECT_TRUE(png.read(8).startsWith("\x89PNG"));
    QFile svg(dir.filePath("chart.svg"));
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    EXPECT_TRUE(svg.readAll().contains("<svg"));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("chart.png")));  // no suffix: the PNG filter's
    EXPECT_EQ(script.prompts().size(), 4);
    page->delete_tab();
}

// The subplot layout changes as its values do (never to a layout whose left
// passes its right); the axes settings apply their texts, scales and limits,
// the limits as a view Back returns from.
TEST_F(ChartPageTest, SubplotLayoutAndAxesSettings) {
    MsgBoxRecording rec;
    auto page = make_page();
    answer_graph_dialog(plot_form);
    ASSERT_TRUE(page->open());
    ASSERT_TRUE(drawn(*page));
    ChartCanvas& canvas = *page->figure_canvas;
    const ChartImage first = canvas.image();

    page->subplots_action->trigger();
    ASSERT_TRUE(page->subplots_dialog);
    // The dialog does not block, so trigger() returns while it is open and the canvas can redraw
    // beside it.
    EXPECT_FALSE(page->subplots_dialog->isModal());
    EXPECT_DOUBLE_EQ(page->subplots_dialog->box("left")->value(), first.subplots.left);
    page->subplots_dialog->box("left")->setValue(0.3);
    ASSERT_TRUE(wait_until([&] { return canvas.image().subplots.left == 0.3; }, 20000));
    EXPECT_GT(canvas.image().axes_rect.left(), first.axes_rect.left() + 10);
    page->subplots_dialog->box("left")->setValue(0.95);
    // Nothing announces a refused layout, so the test waits a fixed time in which a wrong redraw
    // would show up, then checks that 0.3 still stands.
    QTest::qWait(200);
    EXPECT_DOUBLE_EQ(canvas.image().subplots.left, 0.3);
    page->subplots_dialog->reset();
    ASSERT_TRUE(wait_until([&] { return canvas.image().subplots == first.subplots; }, 20000));
    page->subplots_action->trigger();  // one window, raised again
    EXPECT_EQ(win->findChildren<ChartSubplotsDialog*>().size(), 1);

    page->customize_action->trigger();
    QPointer<ChartAxesDialog> d = page->axes_dialog;
    ASSERT_TRUE(d);
    EXPECT_EQ(d->title_edit->text(), "Sales and qty");
    EXPECT_EQ(d->view().x0, first.x0);  // untouched limits read back exactly
    EXPECT_EQ(d->view().y1, first.y1);
    d->title_edit->setText("Qty by sales");
    d->x_label->setText("sales (k)");
    d->y_scale->setCurrentText("log");
    d->x_min->setText("2");
    d->x_max->setText("4.5");
    d->apply();
    // The title marks the redraw that carries the edits; the labels, scales and limits are then
    // read from that same image.
    ASSERT_TRUE(wait_until([&] { return canvas.image().axes.title == "Qty by sales"; }, 20000));
    const ChartImage edited = canvas.image();
    EXPECT_EQ(edited.axes.x_label, "sales (k)");
    EXPECT_EQ(edited.axes.y_scale, "log");
    EXPECT_EQ(edited.axes.x_scale, "linear");
    EXPECT_DOUBLE_EQ(edited.x0, 2.0);
    EXPECT_DOUBLE_EQ(edited.x1, 4.5);
    EXPECT_EQ(eval_ax_text(*page->figure, "ax.get_yscale()"), "log");
    EXPECT_TRUE(page->back_action->isEnabled());
    page->back_action->trigger();
    ASSERT_TRUE(wait_until([&] { return canvas.image().x1 == first.x1; }, 20000));
    EXPECT_EQ(canvas.image().axes.title, "Qty by sales");  // Back walks views, not settings
    EXPECT_TRUE(rec.boxes().isEmpty());
    page->delete_tab();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The axes dialog goes away with its page, once the deferred deletes above have been
    // delivered.
    EXPECT_TRUE(d.isNull());
}

// Each limit shows as the shortest text that reads back as the same number.
TEST(ChartAxesDialogLimits, ShowTheShortestTextThatReadsBack) {
    const struct {
        double value;
        const char* shown;
    } rows[] = {
        {4.12, "4.12"},          {0.1 + 0.2, "0.30000000000000004"}, {1e16, "1e+16"}, {-1.5e-7, "-1.5e-07"},
        {0.0001, "0.0001"},      {19000.25, "19000.25"},             {-3.0, "-3"},    {0.0, "0"},
        {123456789012345.6, "123456789012345.6"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.shown);
        ChartImage image;
        // One value feeds a lower x limit and an upper y limit, so both ends and both axes are
        // covered. For 0.1 + 0.2 the text 0.3 would be shorter but reads back as a different
        // double, so all 17 digits must show.
        image.x0 = image.y1 = r.value;
        ChartAxesDialog d(nullptr, image, [](const ChartView&, const ChartAxesSettings&) {});
        EXPECT_EQ(d.x_min->text(), r.shown);
        EXPECT_EQ(d.y_max->text(), r.shown);
        // Compared exactly, with no tolerance: limits that nobody edited must not shift when the
        // dialog is applied.
        EXPECT_EQ(d.view().x0, r.value);
        EXPECT_EQ(d.view().y1, r.value);
    }
}

// The toolbar offers matplotlib's items, with matplotlib's own images.
TEST_F(ChartPageTest, TheToolbarIsMatplotlibs) {
    // The page is never opened here; the toolbar is complete as soon as the page is created.
    auto page = make_page();
    QStringList items;
    for (QAction* a : page->nav_toolbar->actions()) {
        if (a->isSeparator()) {
            items << "|";
        } else if (!a->text().isEmpty()) {
            // Actions with neither text nor separator are left out of the list, so they do not
            // affect the comparison below.
            items << a->text();
            EXPECT_FALSE(a->icon().isNull()) << a->text().toStdString();
        }
    }
    EXPECT_EQ(items, (QStringList{"Home", "Back", "Forward", "|", "Pan", "Zoom", "Subplots", "Customize", "|", "Save"}));
    EXPECT_TRUE(QFile::exists(ChartFigure::data_path() + "/images/home.png"));
    EXPECT_FALSE(page->back_action->isEnabled());
    EXPECT_FALSE(page->forward_action->isEnabled());
    page->delete_tab();
}

TEST(ChartViewHistory, WalksLikeMatplotlibsNavigationStack) {
    // The four views differ in their first number, so comparing x0 is enough to tell which one
    // came back.
    const ChartView drawn{0, 10, 0, 1}, a{2, 4, 0, 1}, b{3, 4, 0, 1}, c{5, 9, 0, 1};
    ChartViewHistory h;
    EXPECT_FALSE(h.home().has_value());  // nothing moved yet: the drawn view is the page's
    EXPECT_FALSE(h.back().has_value());
    // The first push also stores the drawn view beneath the new one, which is why two pushes make
    // three entries.
    h.push(drawn, a);
    h.push(drawn, b);
    EXPECT_EQ(h.size(), 3);
    EXPECT_TRUE(h.can_back());
    EXPECT_FALSE(h.can_forward());
    EXPECT_EQ(h.back()->x0, a.x0);
    EXPECT_EQ(h.back()->x0, drawn.x0);
    EXPECT_FALSE(h.back().has_value());
    EXPECT_EQ(h.forward()->x0, a.x0);
    // The position is at a, so the entries become drawn, a, c and the size stays at three.
    h.push(drawn, c);  // drops b, which lay ahead
    EXPECT_EQ(h.size(), 3);
    EXPECT_FALSE(h.forward().has_value());
    h.push(drawn, c);  // the same view again is no new entry
    EXPECT_EQ(h.size(), 3);
    // home() moves to the first entry without dropping the others, so the two forward() calls
    // after it reach a and then c.
    EXPECT_EQ(h.home()->x1, drawn.x1);
    EXPECT_EQ(h.forward()->x0, a.x0);
    EXPECT_EQ(h.forward()->x0, c.x0);
}

// The axes are 200 pixels wide for 4 units of x, so pixel 75 is at -1.5 + 75 * 0.02 = 0.
// Categories start at position -1, which makes 0 the second entry, north. Pixel 130 is at 1.1 and
// takes the nearest category, south.
TEST(ChartImage, CoordinatesReadAsTheirAxis) {
    ChartImage im;
    im.image = QImage(200, 100, QImage::Format_RGBA8888);
    im.axes_rect = QRectF(0, 0, 200, 100);
    im.x0 = -1.5;
    im.x1 = 2.5;
    im.y0 = -100;
    im.y1 = 100;
    im.x_format.kind = ChartAxisFormat::Category;
    im.x_format.first_position = -1;
    im.x_format.categories = QStringList{"", "north", "south", "east", ""};
    struct Row {
        QPointF at;
        const char* text;
    };
    // Two data units of y per pixel: two significant digits for 50 and -98.
    const Row rows[] = {
        {{25, 50}, "x= y=0."},  // position -1 has no category
        {{75, 25}, "x=north y=50."},
        {{130, 99}, "x=south y=−98."},
        {{210, 50}, ""},  // beside the axes
    };
    for (const Row& r : rows) EXPECT_EQ(im.coordinates_text(r.at).toStdString(), std::string(r.text));
    im.x_format = ChartAxisFormat{};
    im.x_format.kind = ChartAxisFormat::Date;
    im.x_format.epoch = QDateTime(QDate(1970, 1, 1), QTime(0, 0), Qt::UTC);
    // The axis counts days from the epoch, so the middle of this one-day range is 18000.5, which
    // reads as noon.
    im.x0 = 18000;
    im.x1 = 18001;
    EXPECT_EQ(im.coordinates_text(QPointF(100, 50)).toStdString(), "x=2019-04-14 12:00:00 y=0.");
}

// A save that ends while the next one already runs: each result is read from
// its own job, and only the job that ended is let go.
TEST_F(ChartPageTest, EachSaveEndsItsOwnJob) {
    auto page = make_page();
    answer_graph_dialog(plot_form);
    ASSERT_TRUE(page->open());
    ASSERT_TRUE(drawn(*page));
    QTemporaryDir dir;
    DialogScript script;
    script.answer(dir.filePath("first.png"));
    script.answer(dir.filePath("second.png"));
    page->save_action->trigger();
    const QPointer<ChartSaveThread> first = page->save_thread;
    // wait() blocks this thread without running its events, so the first job is over while its
    // queued end is still pending when the second save starts.
    ASSERT_TRUE(first && first->wait(20000));  // ended; its result not read yet
    page->save_action->trigger();
    const QPointer<ChartSaveThread> second = page->save_thread;
    ASSERT_TRUE(second && second != first);
    // Handling the first end must release the first job and leave the second in place, although
    // the page's save_thread already points to the second.
    ASSERT_TRUE(wait_until([&] { return first.isNull(); }, 20000));
    ASSERT_TRUE(wait_until([&] { return second.isNull(); }, 20000));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("first.png")));
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("second.png")));
    page->delete_tab();
}

// The job's end is queued to the main window and survives the tab's clean-up:
// it must find a closed tab and leave it alone.
TEST_F(ChartPageTest, ClosingAfterTheJobEndedButBeforeItsEndWasHandled) {
    auto page = make_page();
    answer_graph_dialog(plot_form);
    ASSERT_TRUE(page->open());
    QPointer<GraphDrawerThread> job = page->graph_drawer_thread;
    ASSERT_TRUE(job);
    // Blocks without running events, so the job has ended but the page has not been told when the
    // tab closes.
    ASSERT_TRUE(job->wait(20000));
    page->delete_tab();
    // Now the queued end is delivered to the closed tab. Several rounds are run because handling
    // one event may post another.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(page->figure_canvas.isNull());
    // The page object itself still exists through its unique_ptr, so its state can be read: the
    // late end must not have made it READY.
    EXPECT_NE(page->state, TabState::READY);
}
