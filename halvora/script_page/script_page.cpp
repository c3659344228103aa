/*
 * Runs the tab where a user writes a Python function over a worksheet's data frame and tries it
 * out. open() fills the widgets built by _create_widgets and shows the first rows; _on_test checks
 * the inputs, creates a TestCodeThread and starts it. The job's finish callback,
 * _on_test_code_finished, writes the outcome to the console and, on success, puts the result frame
 * in the grid. The page holds its current job in test_code_thread, and set_test_running_ keeps the
 * buttons in step with it. Apply and cancel just emit signals, so the worksheet is reached by id
 * and not through the sheet view pointer.
 */
#include "script_page/script_page.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpacerItem>
#include <QTableView>
#include <QVBoxLayout>
#include <chrono>

#include <halvoracore/base/core_def.h>
#include <halvoracore/worksheet/dataprep.h>
#include <halvoracore/worksheet/steps.h>
#include <halvoracore/worksheet/ws.h>
#include <halvoracore/worksheet/wsm.h>

#include "common_widgets/hlv_code_text_edit.h"
#include "runtime_context/context_services.h"
#include "grid_model/hlv_tm.h"
#include "runtime_context/runtime_context.h"
#include "runtime_context/thread_manager.h"
#include "script_page/test_code_thread.h"
#include "shared/app_def.h"
#include "sheet_view/sheet_view.h"

using namespace halvoracore;

namespace {

// The result grid's model; the page resets it so every view re-reads it.
class ResultModel : public HLVTM {
public:
    using HLVTM::HLVTM;
    // Begin and end are protected in QAbstractItemModel, so this subclass is what lets the page
    // call them. No data changes in between; attached views drop what they cached and query the
    // model again.
    void reset() {
        beginResetModel();
        endResetModel();
    }
};

}  // namespace

// The initializers read the id and the shared manager through parent_sheet_view, so it must be
// non-null and alive for the whole call.
ScriptPage::ScriptPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                       SheetView* parent_sheet_view, TabState state, const QString& tool_tip)
    : Tab(tab_id, tab_name, runtime_context, tool_tip, state),
      parent_sheet_view(parent_sheet_view),
      parent_sheet_view_id(parent_sheet_view->tab_id),
      wsm(parent_sheet_view->wsm) {
    // The pointer is still null at this point; _on_test later assigns a new job to the same member
    // for each run.
    add_thread_slot(QStringLiteral("test_code_thread"), test_code_thread);
}

// The job's finish callback captures this page, so a running job is first asked to stop and then
// handed to the thread manager before the members go.
ScriptPage::~ScriptPage() {
    if (test_code_thread && test_code_thread->isRunning()) {
        test_code_thread->stop();
        if (runtime_context && runtime_context->thread_manager)
            runtime_context->thread_manager->kill_thread(test_code_thread);
    }
    // shown_model_ is destroyed after this body, while the view belongs to the tab widget and may
    // live on, so it is detached from the model first. The check covers a view that was already
    // deleted.
    if (code_result_table_view) code_result_table_view->setModel(nullptr);
}

QString ScriptPage::sample_code() {
    return QStringLiteral(
        "def some_operation(df):\n"
        "    \n"
        "    df['new_column'] = df['some_column'] * 2\n"
        "\n"
        "    return df\n");
}

QString ScriptPage::console_hint() { return QStringLiteral("Test code result will appear here.. \n"); }

// ---- page ----

void ScriptPage::_create_widgets() {
    // Holds a widget at its size hint, whatever room the row has. The height-for-width flag is
    // copied over because a newly built QSizePolicy starts without it.
    const auto fixed = [](QWidget* w) {
        QSizePolicy policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        policy.setHorizontalStretch(0);
        policy.setVerticalStretch(0);
        policy.setHeightForWidth(w->sizePolicy().hasHeightForWidth());
        w->setSizePolicy(policy);
    };

    // Parented to the tab holder, so Qt's parent chain owns the widgets below and the page keeps
    // QPointers, which turn null when a widget is deleted.
    tab_widget = new QWidget(runtime_context->tab_holder);
    tab_widget->setContentsMargins(0, 0, 0, 0);
    tab_widget->setObjectName(AppDef::TAB_WIDGET_NAME_PREFIX + QString::number(tab_id));
    // Until the page deck adds it as a page it must not paint over the tabs.
    tab_widget->hide();

    vertical_layout = new QVBoxLayout();
    vertical_layout->setObjectName(QStringLiteral("vertical_layout"));
    tab_widget->setLayout(vertical_layout);

    code_result_table_view = new QTableView(tab_widget);
    code_result_table_view->setObjectName(QStringLiteral("code_result_table_view"));
    // The grid stops growing at a height of 300 and the console at 120, so extra window height
    // goes to the editor between them.
    code_result_table_view->setMaximumSize(16777215, 300);
    code_result_table_view->setContentsMargins(0, 0, 0, 0);
    change_font_size(code_result_table_view, std::nullopt, 1);
    code_result_table_view->verticalHeader()->setDefaultSectionSize(18);
    code_result_table_view->setSelectionMode(QAbstractItemView::SingleSelection);
    code_result_table_view->setSelectionBehavior(QAbstractItemView::SelectRows);
    vertical_layout->addWidget(code_result_table_view);

    code_text_edit = new HLVCodeTextEdit(tab_widget);
    code_text_edit->setObjectName(QStringLiteral("code_text_edit"));
    vertical_layout->addWidget(code_text_edit);

    code_horizontal_layout = new QHBoxLayout();
    code_horizontal_layout->setObjectName(QStringLiteral("code_horizontal_layout"));

    test_label = new QLabel(tab_widget);
    fixed(test_label);
    test_label->setObjectName(QStringLiteral("test_label"));
    test_label->setText(QStringLiteral("Test using"));
    code_horizontal_layout->addWidget(test_label);

    sampling_combo = new QComboBox(tab_widget);
    fixed(sampling_combo);
    sampling_combo->setObjectName(QStringLiteral("sampling_combo"));
    code_horizontal_layout->addWidget(sampling_combo);

    sample_size_edit = new QLineEdit(tab_widget);
    fixed(sample_size_edit);
    sample_size_edit->setMaximumSize(70, 16777215);
    sample_size_edit->setObjectName(QStringLiteral("sample_size_edit"));
    code_horizontal_layout->addWidget(sample_size_edit);

    rows_label = new QLabel(tab_widget);
    fixed(rows_label);
    rows_label->setObjectName(QStringLiteral("rows_label"));
    rows_label->setText(QStringLiteral("rows.   Engine:"));
    code_horizontal_layout->addWidget(rows_label);

    engine_combo = new QComboBox(tab_widget);
    fixed(engine_combo);
    engine_combo->setObjectName(QStringLiteral("engine_combo"));
    code_horizontal_layout->addWidget(engine_combo);

    // Builds a button, wires it and appends it to the row, so the order of the calls below is the
    // order on screen. The click lambda copies the handler because it runs long after this
    // function has returned, and using the button as context ends the connection with the button.
    const auto button = [&](const char* name, const QString& text, const QIcon& icon, void (ScriptPage::*handler)()) {
        auto* b = new QPushButton(tab_widget);
        fixed(b);
        b->setObjectName(QString::fromLatin1(name));
        b->setText(text);
        if (!icon.isNull()) b->setIcon(icon);
        QObject::connect(b, &QPushButton::clicked, b, [this, handler](bool) { run_guarded([&] { (this->*handler)(); }); });
        code_horizontal_layout->addWidget(b);
        return b;
    };
    test_button = button("test_button", QStringLiteral("Test Code"), icons()->test_icon(), &ScriptPage::_on_test);
    // Stopping a test is ours: a loop in the user's code must not hold the page.
    stop_button = button("stop_button", QStringLiteral("Stop Test"), QIcon(), &ScriptPage::_on_stop_test);
    // No test runs on a new page; set_test_running_ turns this button on when one starts.
    stop_button->setEnabled(false);
    apply_button = button("apply_button", QStringLiteral("Apply Code"), icons()->checked_icon(), &ScriptPage::_on_apply);
    cancel_button = button("cancel_button", QStringLiteral("Cancel"), icons()->cancel_icon(), &ScriptPage::_on_cancel);

    // The expanding spacer takes the spare width, which keeps the fixed-size controls packed at
    // the left.
    code_horizontal_layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Minimum));
    vertical_layout->addLayout(code_horizontal_layout);

    console_label = new QLabel(tab_widget);
    console_label->setObjectName(QStringLiteral("console_label"));
    console_label->setText(QStringLiteral("Test Run Status:"));
    vertical_layout->addWidget(console_label);

    console_text_edit = new QPlainTextEdit(tab_widget);
    console_text_edit->setObjectName(QStringLiteral("console_text_edit"));
    console_text_edit->setMaximumSize(16777215, 120);
    console_text_edit->setAutoFillBackground(false);
    console_text_edit->setFrameShape(QFrame::NoFrame);
    console_text_edit->setFrameShadow(QFrame::Plain);
    console_text_edit->setReadOnly(true);
    console_text_edit->setBackgroundVisible(false);
    vertical_layout->addWidget(console_text_edit);
}

void ScriptPage::_create_actions() {
    // Created first and without a handler, since the three actions after it name it in their last
    // argument. The names matter elsewhere too: set_test_running_ looks up "test" to switch its
    // toolbar and popup actions.
    create_action(QStringLiteral("code_menu"), QStringLiteral("Custom Code"), icons()->code_icon(), nullptr,
                  QStringLiteral("main_menu"));
    create_action(QStringLiteral("test"), QStringLiteral("Test Code"), icons()->test_icon(), [this] { _on_test(); },
                  QStringLiteral("both"), QStringLiteral("Test code (Shift + F10)"), QStringLiteral("Shift+F10"),
                  QStringLiteral("code_menu"));
    create_action(QStringLiteral("apply"), QStringLiteral("Apply Code"), icons()->checked_icon(),
                  [this] { _on_apply(); }, QStringLiteral("both"),
                  QStringLiteral("Accept code, close the code tab and apply it to the worksheet"), QString(),
                  QStringLiteral("code_menu"));
    create_action(QStringLiteral("cancel"), QStringLiteral("Cancel"), icons()->cancel_icon(), [this] { _on_cancel(); },
                  QStringLiteral("both"), QStringLiteral("Cancel and close the code tab"), QString(),
                  QStringLiteral("code_menu"));
}

bool ScriptPage::open(const QVariantMap&) {
    // Needs the widgets to exist. Call it once per page: the combo items are appended, so a second
    // call would list them twice.
    code_text_edit->setPlainText(sample_code());
    console_text_edit->setPlainText(console_hint());
    // The item texts carry meaning. _on_test takes a text starting with "local" as a run in this
    // process and passes the sampling text on in upper case, so "Top" becomes "TOP" and "All"
    // drops the size. The first item added to an empty combo becomes the current one, which makes
    // Local and Top the defaults.
    engine_combo->addItem(QStringLiteral("Local (Pandas)"));
    engine_combo->addItem(QStringLiteral("Cloud Node (?)"));
    sampling_combo->addItem(QStringLiteral("Top"));
    sampling_combo->addItem(QStringLiteral("Bottom"));
    sampling_combo->addItem(QStringLiteral("Random"));
    sampling_combo->addItem(QStringLiteral("All"));
    sample_size_edit->setText(QStringLiteral("10000"));
    // The first rows are a cheap head of the frame (bench/script_page), so
    // this stays on the GUI thread.
    const WorksheetPtr ws = wsm ? wsm->ws.get() : nullptr;
    // With no manager or no worksheet the handle stays empty, the grid is left without a model and
    // open still succeeds. The TOP and 10000 used for the preview match the defaults just put in
    // the controls.
    const DataFrameHandle df = ws ? ws->df() : DataFrameHandle();
    // A worksheet still loading has no rows to show yet; a test takes its
    // frame when it starts.
    if (df) update_grid_model(DataPrepC::sample(df, QStringLiteral("TOP"), 10000));
    return true;
}

// ---- apply and cancel ----

void ScriptPage::_on_apply() {
    // Sends the text as it stands, even when empty: the checks in _on_test are not repeated here.
    // The two ids tell the receiver which worksheet and which code tab it came from.
    signals()->on_apply_code(parent_sheet_view_id, tab_id, code_text_edit->toPlainText());
}

// The signal carries no id, so it relies on this page being the current tab when the user cancels.
void ScriptPage::_on_cancel() { signals()->on_close_current_tab(); }

void ScriptPage::_show_no_method_found_err() {
    popup_error(QStringLiteral(
        "Please have at least one data processing function defined which doesn't start with underscore (_). "
        "Such as:\n\ndef some_function(df):\n    # some operation on your DataFrame\n    return df"));
}

// ---- result grid ----

void ScriptPage::update_grid_model(const DataFrameHandle& new_df) {
    // Cleared before building, so when the constructor below throws, grid_model reads null while
    // the view and shown_model_ still hold the old model.
    grid_model = nullptr;
    // The model shown so far stays alive until the grid shows the new one.
    std::unique_ptr<HLVTM> model = std::make_unique<ResultModel>(nullptr, new_df);
    // Just a borrowed pointer: shown_model_ takes the ownership below, so it is valid until the
    // next replacement or the end of the page.
    grid_model = model.get();
    code_result_table_view->setModel(grid_model);
    shown_model_ = std::move(model);
    // setModel gives the view a new selection model, so it has to be fetched after the swap.
    if (QItemSelectionModel* selection = code_result_table_view->selectionModel()) selection->clear();
    refresh_model_view();
}

void ScriptPage::refresh_model_view() {
    // The cast holds as long as update_grid_model is the one place that gives this view a model,
    // since it builds a ResultModel each time.
    auto* model = static_cast<ResultModel*>(code_result_table_view->model());
    if (!model) return;
    model->reset();
}

// ---- test run ----

QString ScriptPage::test_start_line(bool is_local, const QDateTime& now, int microseconds) {
    QString when = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // QDateTime stops at milliseconds, so the fraction comes in separately, padded to six digits:
    // 42 becomes ".000042", and 0 adds nothing.
    if (microseconds) when += QStringLiteral(".%1").arg(microseconds, 6, 10, QLatin1Char('0'));
    return QStringLiteral("Started testing code ") + (is_local ? "locally" : "in cloud") + " using " +
           hlv_eng_name(HLVEng::PANDAS) + " at " + when + "\n\n";
}

// A job that has finished but is still held counts as not running, and so does a deleted one,
// because the QPointer is then null.
bool ScriptPage::test_is_running() const { return test_code_thread && test_code_thread->isRunning(); }

// Checks for a running test, then the sample size, then the function name. Console, buttons and
// job are left untouched until these have passed, so a refused call changes nothing on the page.
// With size "1 000" and code without a function, the user sees the size message.
void ScriptPage::_on_test() {
    // Reached also by the shortcut while the button is disabled.
    if (test_is_running()) {
        show_status_bar(QStringLiteral("A code test is already running: stop it or wait for its result"));
        return;
    }
    const QString code_block = code_text_edit->toPlainText();
    const QString method_name = Step::get_method_name_in_code(code_block);
    const QString sampling_method = sampling_combo->currentText().toUpper();
    // Stays empty for ALL, where the size field is not read: "letters" in it does no harm then.
    std::optional<qint64> sample_size;
    if (sampling_method != QLatin1String("ALL")) {
        static const QRegularExpression integer(QStringLiteral(R"(^\s*[+-]?[0-9]+\s*$)"));
        const QString text = sample_size_edit->text();
        // The pattern takes digits with an optional sign and outer blanks, so "  25 " gives 25 and
        // "-3" passes, while "5e3" and "" do not. A number too large for qint64 passes the pattern
        // but makes toLongLong clear ok, which ends in the same message.
        bool ok = integer.match(text).hasMatch();
        const qint64 size = ok ? text.trimmed().toLongLong(&ok) : 0;
        if (!ok) {
            popup_error(QStringLiteral("Please enter an integer for sample size"));
            return;
        }
        sample_size = size;
    }
    // Code whose one function is def _hidden(df) stops here.
    if (!Step::is_valid_method_name(method_name)) {
        _show_no_method_found_err();
        return;
    }
    const bool is_local = engine_combo->currentText().toLower().startsWith(QLatin1String("local"));
    // One clock reading feeds both parts, so second and fraction agree. For 5000042 microseconds,
    // the division gives 5000 ms, which is second 5, and the remainder gives 42, shown as
    // ".000042".
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    add_to_console_text(test_start_line(is_local, QDateTime::fromMSecsSinceEpoch(micros / 1000), int(micros % 1000000)),
                        true);
    test_code_thread = new TestCodeThread(tab_widget, runtime_context, wsm, sampling_method, sample_size, code_block,
                                          is_local, [this] { _on_test_code_finished(); }, QString(),
                                          QStringLiteral("Could not test code"));
    // Switched before the start, so that Test is already off and Stop already on when the user's
    // code begins to run.
    set_test_running_(true);
    test_code_thread->start();
}

void ScriptPage::_on_stop_test() {
    if (!test_is_running()) return;
    // The buttons stay as they are: the job may take a while to end, and _on_test_code_finished
    // switches them back.
    test_code_thread->stop();
    show_status_bar(QStringLiteral("Stopping the code test"));
}

// Test and Stop are set to opposite states; Apply and Cancel stay usable during a test. The null
// checks cover deleted buttons and an action that lacks a toolbar or popup form.
void ScriptPage::set_test_running_(bool running) {
    if (test_button) test_button->setEnabled(!running);
    if (stop_button) stop_button->setEnabled(running);
    if (TabAction* test = _find_action(QStringLiteral("test"))) {
        if (test->toolbar_action) test->toolbar_action->setEnabled(!running);
        if (test->popup_action) test->popup_action->setEnabled(!running);
    }
}

// ---- results ----

void ScriptPage::add_to_console_text(const QString& message, bool newest_at_top) {
    // An empty message leaves the text alone, without a stray separator. A real one placed on top
    // gets the separator even over an empty console.
    if (message.isEmpty()) return;
    const QString old_text = console_text_edit->toPlainText();
    console_text_edit->setPlainText(newest_at_top
                                        ? message + QStringLiteral("\n\n--- Previous message ---\n") + old_text
                                        : old_text + QLatin1Char('\n') + message);
}

void ScriptPage::_on_test_code_finished() {
    TestCodeThread* job = test_code_thread;
    if (!job) return;
    set_test_running_(false);
    const OPResult& result = job->op_result;
    // A stopped test that failed is reported as stopped, with no error popup. If the run succeeded
    // in spite of the request, it goes on below and its result is shown.
    if (job->stop_requested() && !result.success) {
        add_to_console_text(QStringLiteral("Code test stopped"), true);
        show_status_bar(QStringLiteral("Code test stopped"));
        return;
    }
    QString entry = result.msg;
    if (!result.details.isEmpty()) entry += QLatin1Char('\n') + result.details;
    add_to_console_text(entry, true);
    if (result.success) {
        update_grid_model(job->test_df);
        return;
    }
    // Reached by failures the user did not ask for; the grid keeps the rows it had.
    notify_thread_result(job);
}
