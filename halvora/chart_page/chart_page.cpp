/*
 * Runs a chart tab: a dialog collects the layers, a job draws them, and the canvas shows the image
 * that comes back. Later changes of view, size, subplots or axes meet in request_render_, which
 * keeps one render going and folds newer requests into the next. Views that a drag or the axes
 * dialog settles on also enter the history behind Home, Back and Forward. Callbacks of the canvas,
 * the jobs and the dialogs hold a weak token instead of the page, because they can fire after the
 * tab is gone. drawn_ stays false until the first drawing succeeds and holds back renders, dialogs
 * and saving.
 */
#include "chart_page/chart_page.h"

#include <QAction>
#include <QActionGroup>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include <halvoracore/base/err.h>

#include "chart_page/chart_canvas.h"
#include "chart_page/chart_jobs.h"
#include "chart_page/chart_tool_dialogs.h"
#include "chart_page/graph_drawer_thread.h"
#include "runtime_context/dialog_seam.h"
#include "runtime_context/context_services.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/thread_manager.h"
#include "shared/app_def.h"
#include "ui_graphdialog.h"

using halvoracore::Err;
using halvoracore::run_guarded;

ChartPage::ChartPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                     halvoracore::DataFrameHandle df, const QString& parent_tab_name, const QStringList& column_list,
                     const QStringList& type_list, const QStringList& selected_col_list, const QString& tool_tip,
                     TabState state)
    : Tab(tab_id, tab_name, runtime_context, tool_tip, state),
      df(std::move(df)),
      parent_tab_name(parent_tab_name),
      column_list(column_list),
      type_list(type_list),
      selected_col_list(selected_col_list),
      alive_(std::make_shared<ChartPage*>(this)) {
    add_thread_slot(QStringLiteral("graph_drawer_thread"), graph_drawer_thread);
    add_thread_slot(QStringLiteral("render_thread"), render_thread);
    add_thread_slot(QStringLiteral("save_thread"), save_thread);
}

ChartPage::~ChartPage() {
    *alive_ = nullptr;
    // dropped without delete_tab: a job still running must not report to a
    // context that may go next
    if (runtime_context && runtime_context->thread_manager)
        for (const auto& slot : thread_slots())
            if (slot.second && slot.second->isRunning()) runtime_context->thread_manager->kill_thread(slot.second);
    // The toolbar is a child of the main window, so it would outlive the page. Its actions call
    // back through a plain this, and deleting it ends those connections. After delete_tab the
    // pointer is already null.
    if (nav_toolbar) delete nav_toolbar.data();
}

std::function<void()> ChartPage::while_alive_(std::function<void(ChartPage*)> f) {
    // The callback holds the token weakly, so it does not prolong the page's life. It does nothing
    // once the token has expired or the destructor has set the pointer inside it to null.
    std::weak_ptr<ChartPage*> token = alive_;
    return [token, f = std::move(f)] {
        if (auto page = token.lock(); page && *page) f(*page);
    };
}

QIcon ChartPage::icon() const { return runtime_context->icons->graph_icon(); }

void ChartPage::_create_widgets() {
    figure = ChartFigure::create(runtime_context->is_dark_mode, AppDef::GRAPH_FIG_SIZE_WIDTH,
                                 AppDef::GRAPH_FIG_SIZE_HEIGHT, AppDef::GRAPH_MATPLOTLIB_CHUNK_SIZE);
    tab_widget->setContentsMargins(0, 0, 0, 0);
    vbox_layout = new QVBoxLayout(tab_widget);
    vbox_layout->setContentsMargins(0, 0, 0, 0);
    figure_canvas = new ChartCanvas(tab_widget);
    vbox_layout->addWidget(figure_canvas);
    std::weak_ptr<ChartPage*> token = alive_;
    figure_canvas->on_view_requested = [token](const ChartView& v) {
        if (auto page = token.lock(); page && *page) (*page)->show_view(v);
    };
    // Unlike on_view_requested, which just renders while the mouse moves, the view a drag ends on
    // also goes into the history.
    figure_canvas->on_view_chosen = [token](const ChartView& v) {
        if (auto page = token.lock(); page && *page) run_guarded([&] { (*page)->choose_view(v); });
    };
    figure_canvas->on_coordinates = [token](const QString& text) {
        if (auto page = token.lock(); page && *page && (*page)->coordinates_label)
            (*page)->coordinates_label->setText(text);
    };
    resize_timer_ = new QTimer(figure_canvas);
    resize_timer_->setSingleShot(true);
    // Each resize restarts the countdown, so dragging the window's edge does not start a render
    // per step: resizes at 0, 50 and 100 ms lead to one request at 220 ms.
    resize_timer_->setInterval(120);
    // No view is passed: the limits stay and just the size changes.
    QObject::connect(resize_timer_, &QTimer::timeout, figure_canvas, [f = while_alive_([](ChartPage* p) {
                         p->request_render_(std::nullopt);
                     })] { run_guarded(f); });
    figure_canvas->on_resized = [timer = resize_timer_](QSize) {
        if (timer) timer->start();
    };

    // matplotlib's toolbar, item for item, with its own images.
    nav_toolbar = new QToolBar(QStringLiteral("Chart navigation"), main_frame());
    nav_toolbar->setObjectName(QStringLiteral("chart_nav_toolbar_%1").arg(tab_id));
    // Stays hidden until open has collected the layers and adds it to the main window.
    nav_toolbar->hide();
    auto add = [this](const QString& text, const QString& image, const QString& tip) {
        QAction* a = nav_toolbar->addAction(nav_icon_(image), text);
        // The object name comes from the label, "Home" giving "chart_home", so changing a label
        // also changes the name an action is found by.
        a->setObjectName(QStringLiteral("chart_") + text.toLower());
        a->setToolTip(tip);
        return a;
    };
    home_action = add(QStringLiteral("Home"), QStringLiteral("home"), QStringLiteral("Reset original view"));
    back_action = add(QStringLiteral("Back"), QStringLiteral("back"), QStringLiteral("Back to previous view"));
    forward_action = add(QStringLiteral("Forward"), QStringLiteral("forward"), QStringLiteral("Forward to next view"));
    nav_toolbar->addSeparator();
    pan_action = add(QStringLiteral("Pan"), QStringLiteral("move"), QStringLiteral("Drag to move the chart"));
    pan_action->setCheckable(true);
    zoom_action = add(QStringLiteral("Zoom"), QStringLiteral("zoom_to_rect"), QStringLiteral("Zoom to rectangle"));
    zoom_action->setCheckable(true);
    subplots_action =
        add(QStringLiteral("Subplots"), QStringLiteral("subplots"), QStringLiteral("Configure subplots"));
    customize_action = add(QStringLiteral("Customize"), QStringLiteral("qt4_editor_options"),
                           QStringLiteral("Edit axis, curve and image parameters"));
    nav_toolbar->addSeparator();
    save_action = add(QStringLiteral("Save"), QStringLiteral("filesave"), QStringLiteral("Save the figure"));
    // An empty expanding widget takes up the free width and pushes the coordinates to the right
    // edge.
    auto* stretch = new QWidget(nav_toolbar);
    stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    nav_toolbar->addWidget(stretch);
    coordinates_label = new QLabel(nav_toolbar);
    coordinates_label->setObjectName(QStringLiteral("chart_coordinates"));
    coordinates_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    nav_toolbar->addWidget(coordinates_label);
    update_history_buttons_();
    QObject::connect(home_action, &QAction::triggered, nav_toolbar, [this] { run_guarded([this] { home(); }); });
    QObject::connect(back_action, &QAction::triggered, nav_toolbar, [this] { run_guarded([this] { back(); }); });
    QObject::connect(forward_action, &QAction::triggered, nav_toolbar,
                     [this] { run_guarded([this] { forward(); }); });
    QObject::connect(pan_action, &QAction::toggled, nav_toolbar, [this](bool on) {
        // Mode 1 is pan, 2 is zoom and 0 is neither. When a button goes off, the other one
        // decides: Pan off with Zoom still checked gives 2, otherwise 0.
        run_guarded([this, on] { set_mode_(on ? 1 : (zoom_action->isChecked() ? 2 : 0)); });
    });
    QObject::connect(zoom_action, &QAction::toggled, nav_toolbar, [this](bool on) {
        run_guarded([this, on] { set_mode_(on ? 2 : (pan_action->isChecked() ? 1 : 0)); });
    });
    QObject::connect(subplots_action, &QAction::triggered, nav_toolbar,
                     [this] { run_guarded([this] { configure_subplots(); }); });
    QObject::connect(customize_action, &QAction::triggered, nav_toolbar,
                     [this] { run_guarded([this] { edit_axes(); }); });
    QObject::connect(save_action, &QAction::triggered, nav_toolbar,
                     [this] { run_guarded([this] { save_figure(); }); });
}

void ChartPage::configure_subplots() {
    if (!figure || !drawn_ || !figure_canvas) return;
    if (!subplots_dialog) {
        std::weak_ptr<ChartPage*> token = alive_;
        // The dialog starts from the parameters that came with the image on show, so opening it
        // needs neither Python nor the figure's lock. It belongs to the main window, which is why
        // its callback goes through the token.
        subplots_dialog = new ChartSubplotsDialog(main_frame(), figure_canvas->image().subplots,
                                                  [token](const ChartSubplotParams& p) {
                                                      auto page = token.lock();
                                                      // adjust_subplots just stores the values; the render
                                                      // requested after it is what applies them.
                                                      if (!page || !*page || !(*page)->figure) return;
                                                      (*page)->figure->adjust_subplots(p);
                                                      (*page)->request_render_(std::nullopt);
                                                  });
        subplots_dialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    // Also reached when the dialog is already open: it is then brought to the front instead of
    // being made again.
    subplots_dialog->show();
    subplots_dialog->raise();
}

void ChartPage::edit_axes() {
    if (!figure || !drawn_ || !figure_canvas) return;
    if (!axes_dialog) {
        std::weak_ptr<ChartPage*> token = alive_;
        // Gets the whole image because the dialog edits the limits as well as the texts and
        // scales.
        axes_dialog = new ChartAxesDialog(main_frame(), figure_canvas->image(),
                                          [token](const ChartView& v, const ChartAxesSettings& s) {
                                              if (auto page = token.lock(); page && *page) (*page)->apply_axes(v, s);
                                          });
        axes_dialog->setAttribute(Qt::WA_DeleteOnClose);
    }
    axes_dialog->show();
    axes_dialog->raise();
}

void ChartPage::apply_axes(const ChartView& view, const ChartAxesSettings& settings) {
    if (!figure || !figure_canvas) return;
    // Stored before a render is requested below, so that render finds the settings waiting.
    figure->adjust_axes(settings);
    const ChartImage& shown = figure_canvas->image();
    // Changed limits go through choose_view and so can be undone with Back. With equal limits, a
    // new title or scale just redraws and leaves the history as it is.
    if (view.x0 != shown.x0 || view.x1 != shown.x1 || view.y0 != shown.y0 || view.y1 != shown.y1)
        choose_view(view);
    else
        request_render_(std::nullopt);
}

// The image and its large form for high-density screens; black glyphs are
// drawn light on a dark theme, as matplotlib does.
QIcon ChartPage::nav_icon_(const QString& name) const {
    QIcon icon;
    const QString folder = ChartFigure::data_path() + QStringLiteral("/images/");
    for (const QString& file : {name + QStringLiteral(".png"), name + QStringLiteral("_large.png")}) {
        QImage image(folder + file);
        // A missing or unreadable file is skipped. If both are, the icon is empty and the action
        // still has its text.
        if (image.isNull()) continue;
        if (runtime_context->is_dark_mode) {
            image = image.convertToFormat(QImage::Format_ARGB32);
            // Inverts the colours but not the alpha, so opaque black turns to opaque white and
            // transparent pixels stay transparent.
            image.invertPixels(QImage::InvertRgb);
        }
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

void ChartPage::_create_actions() {}

// Pan and zoom exclude each other; unchecking both leaves the mouse alone.
void ChartPage::set_mode_(int mode) {
    if (mode == 1 && zoom_action->isChecked()) {
        QSignalBlocker block(zoom_action.data());
        zoom_action->setChecked(false);
    }
    if (mode == 2 && pan_action->isChecked()) {
        QSignalBlocker block(pan_action.data());
        pan_action->setChecked(false);
    }
    figure_canvas->set_mode(mode == 1 ? ChartCanvas::Mode::Pan
                                      : mode == 2 ? ChartCanvas::Mode::Zoom : ChartCanvas::Mode::None);
}

bool ChartPage::open(const QVariantMap&) {
    try {
        // The dialog has the main window as parent, but unique_ptr deletes it when open returns.
        // The choices are copied out before that.
        std::unique_ptr<GraphDialog> dialog(HLVDialog::create<GraphDialog>(
            main_frame(), runtime_context, parent_tab_name, column_list, type_list, selected_col_list));
        // False tells the caller that no chart was opened, here because the dialog was cancelled.
        if (dialog->exec() == 0) return false;
        // Accepted without a layer in the list: add_layer gets one try, and the list is checked
        // again below.
        if (dialog->arr_layer.isEmpty()) dialog->add_layer();
        // The dialog said what is missing; an empty chart is of no use.
        if (dialog->arr_layer.isEmpty()) return false;
        display_legend = dialog->ui->displayLegendCheckBox->isChecked();
        graph_title = dialog->ui->titleLineEdit->text();
        // Set before the drawing job starts, while no job of this page holds the figure's lock, so
        // the GUI thread does not wait for a drawing here.
        figure->set_title(graph_title);
        layer_struct = dialog->arr_layer;
        _draw_graph();
        main_frame()->addToolBar(nav_toolbar);
        nav_toolbar->show();
        set_main_frame_toolbar_settings_action_visibility(false);
        return true;
    } catch (...) {
        logger->error(QStringLiteral("Could not create graph"), true);
        popup_error(QStringLiteral("Could not create graph"), Err::get_err_traceback());
        return false;
    }
}

void ChartPage::_draw_graph() {
    // The job is a child of the main window, not of the page, and its finish handler is wrapped so
    // that a page destroyed meanwhile is left alone.
    graph_drawer_thread = new GraphDrawerThread(runtime_context->main_frame, runtime_context, df, figure,
                                                display_legend, layer_struct, while_alive_([](ChartPage* p) { p->_draw_graph_finished(); }),
                                                QString(), QStringLiteral("Could not draw graph"));
    graph_drawer_thread->start();
    state = TabState::PROCESSING;
}

void ChartPage::_draw_graph_finished() {
    // a job that ended just before the tab was closed reports to no one
    if (!figure_canvas) return;
    if (graph_drawer_thread && graph_drawer_thread->op_result.success) {
        // the canvas shows the drawing only once it is whole
        figure_canvas->set_image(graph_drawer_thread->image);
        figure_canvas->setVisible(true);
        // Has to be set before the request below, which request_render_ would otherwise drop.
        drawn_ = true;
        // The drawing job picked its image size without the canvas; if the two differ, the chart
        // is rendered again to fit.
        if (figure_canvas->isVisible() && figure_canvas->size() != graph_drawer_thread->image.image.size())
            request_render_(std::nullopt);
    }
    // The box's loop may close the tab.
    const std::weak_ptr<bool> alive = alive_token();
    notify_thread_result(graph_drawer_thread);
    // The page may have been destroyed inside the call above, so no member may be touched before
    // this check.
    if (alive.expired()) return;
    // Reached after a failed drawing too. drawn_ then keeps its old value, so without an earlier
    // success the chart tools stay inactive.
    state = TabState::READY;
}

void ChartPage::home() {
    if (!figure) return;
    std::optional<ChartView> v = view_history.home();
    // With no view in the history, the limits the figure remembered are used. Before any were
    // remembered there is no view and nothing happens.
    if (!v) v = figure->home_view();
    update_history_buttons_();
    if (v) show_view(*v);
}

void ChartPage::back() {
    const std::optional<ChartView> v = view_history.back();
    update_history_buttons_();
    // Goes through show_view and not choose_view: stepping back must not add a new entry to the
    // history.
    if (v) show_view(*v);
}

void ChartPage::forward() {
    const std::optional<ChartView> v = view_history.forward();
    update_history_buttons_();
    if (v) show_view(*v);
}

void ChartPage::choose_view(const ChartView& view) {
    if (!figure) return;
    const std::optional<ChartView> drawn = figure->home_view();
    // The remembered limits go along with the new view so that the history knows where the chart
    // started. Without them the new view stands in for both.
    view_history.push(drawn ? *drawn : view, view);
    update_history_buttons_();
    show_view(view);
}

void ChartPage::update_history_buttons_() {
    if (back_action) back_action->setEnabled(view_history.can_back());
    if (forward_action) forward_action->setEnabled(view_history.can_forward());
}

void ChartPage::show_view(const ChartView& view) { request_render_(view); }

// One render at a time; requests made meanwhile fold into the next one.
void ChartPage::request_render_(std::optional<ChartView> view) {
    // Requests before the first successful drawing are dropped, not kept for later.
    if (!drawn_ || !figure) return;
    render_pending_ = true;
    // A request without a view leaves an earlier waiting one in place. If views A and B and then a
    // resize arrive during a render, the next one shows B at the new size.
    if (view) pending_view_ = view;
    // render_finished_ sees render_pending_ and starts the waiting render when this one ends.
    if (render_thread && render_thread->isRunning()) return;
    start_render_();
}

void ChartPage::start_render_() {
    // Cleared before the job starts, so a request made while it runs counts as new.
    render_pending_ = false;
    // A hidden canvas has no size worth fitting; the invalid QSize makes the figure keep its own.
    const QSize size = figure_canvas->isVisible() ? figure_canvas->size() : QSize();
    // the handler gets the job that ended: a newer one may have started before its result is read
    auto ended = std::make_shared<QPointer<ChartRenderThread>>();
    // The handler is needed to build the job, before the job's address exists. It therefore holds
    // a shared slot that is filled right after construction.
    render_thread = new ChartRenderThread(runtime_context->main_frame, runtime_context, figure, size, pending_view_,
                                          while_alive_([ended](ChartPage* p) { p->render_finished_(*ended); }),
                                          QStringLiteral("Could not draw graph"));
    *ended = render_thread;
    // Cleared after the job has taken its copy; left in place, the view would be applied again by
    // a later render that asked for none.
    pending_view_.reset();
    render_thread->start();
}

void ChartPage::render_finished_(QPointer<ChartRenderThread> done) {
    // delete_tab sets the canvas to null, so the tab was closed while the job ran. The finished
    // job still has to be disposed of.
    if (!figure_canvas) {
        if (done) done->deleteLater();
        return;
    }
    const std::weak_ptr<bool> alive = alive_token();
    // Success just swaps the image in, without a message, since a pan can finish many renders in a
    // row.
    if (done && done->op_result.success)
        figure_canvas->set_image(done->image);
    else if (done)
        notify_thread_result(done);
    // notify_thread_result may have let the tab close. The job is reached through the local
    // pointer, so it can still be disposed of without the page.
    if (alive.expired()) {
        if (done) done->deleteLater();
        return;
    }
    // Picks up requests that came in during the render. If a newer job is already running, its own
    // end takes care of them.
    if (render_pending_ && !(render_thread && render_thread->isRunning())) start_render_();
    // Deferred because this runs from the job's own finish handler.
    if (done) done->deleteLater();
}

void ChartPage::save_figure() {
    if (!figure || !drawn_) return;
    // One save at a time: save_thread is the page's single handle on the job.
    if (save_thread && save_thread->isRunning()) {
        popup_error(QStringLiteral("The chart is still being saved."), QString(), QString(), QString(), true);
        return;
    }
    QString selected;
    QString path = DialogSeam::get_save_file_name(
        main_frame(), QStringLiteral("Save the chart"), QDir::homePath(),
        QStringLiteral("PNG image (*.png);;SVG image (*.svg);;PDF document (*.pdf)"), &selected);
    // An empty path means the file dialog was cancelled.
    if (path.isEmpty()) return;
    // Lower case, so "Chart.PNG" counts as png. A name like "sales.v2" has the unknown suffix "v2"
    // and becomes "sales.v2.svg" when the SVG filter is chosen.
    QString format = QFileInfo(path).suffix().toLower();
    if (format != QLatin1String("png") && format != QLatin1String("svg") && format != QLatin1String("pdf")) {
        // no known suffix: take the chosen filter's and add it
        format = selected.contains(QLatin1String("svg"))   ? QStringLiteral("svg")
                 : selected.contains(QLatin1String("pdf")) ? QStringLiteral("pdf")
                                                           : QStringLiteral("png");
        path += QLatin1Char('.') + format;
    }
    // The same shared slot as in start_render_, so the handler disposes of the job that ended and
    // not of whatever save_thread points to by then.
    auto ended = std::make_shared<QPointer<ChartSaveThread>>();
    save_thread = new ChartSaveThread(runtime_context->main_frame, runtime_context, figure, path, format,
                                      while_alive_([ended](ChartPage* p) { p->save_finished_(*ended); }),
                                      QStringLiteral("Chart saved to %1").arg(path), QStringLiteral("Could not save the chart"));
    *ended = save_thread;
    save_thread->start();
}

void ChartPage::save_finished_(QPointer<ChartSaveThread> done) {
    if (!done) return;
    notify_thread_result(done);
    // Tested again because the job may have gone during the notification. No member of the page is
    // used from here on, so it does not matter if the tab was closed meanwhile.
    if (done) done->deleteLater();
}

void ChartPage::gained_focus() {
    Tab::gained_focus();
    set_main_frame_toolbar_settings_action_visibility(false);
    // The toolbar sits in the main window and not in the tab, so it has to be shown and hidden by
    // hand as the focus changes.
    if (nav_toolbar) nav_toolbar->show();
}

void ChartPage::lost_focus() {
    // Undoes what gained_focus and open set, so that other tabs find the settings action visible.
    set_main_frame_toolbar_settings_action_visibility(true);
    if (nav_toolbar) nav_toolbar->hide();
}

void ChartPage::delete_tab() {
    // the jobs go first: nothing may still be drawing when the figure is cleared
    Tab::delete_tab();
    try {
        // Both dialogs belong to the main window and would stay open after the tab. Closing them
        // deletes them through WA_DeleteOnClose.
        if (subplots_dialog) subplots_dialog->close();
        if (axes_dialog) axes_dialog->close();
        if (nav_toolbar) {
            main_frame()->removeToolBar(nav_toolbar);
            nav_toolbar->deleteLater();
            // Tells the destructor that the toolbar is already on its way out, so it is not
            // deleted twice.
            nav_toolbar = nullptr;
        }
        if (figure) {
            // a killed job still unwinding keeps its own reference
            figure->try_clear();
            // Gives up this page's share of the figure. If a job still holds one, the figure goes
            // when that job does, cleared or not.
            figure.reset();
        }
        if (figure_canvas) {
            figure_canvas->close();
            // The finish handlers take a null canvas as the sign that the tab was closed, and
            // return without touching the figure or starting another render.
            figure_canvas = nullptr;
        }
    } catch (...) {
        // A failure here is just logged: closing the tab must not be stopped by a chart that
        // cannot be cleared.
        logger->debug(QStringLiteral("Could not clear graph"), true);
    }
}
