#pragma once
// The custom-code tab of one worksheet: a Python function over its data
// frame, tested on a sample here or on the worksheet's node, then handed to
// the worksheet as a custom-code step.
#include <QPointer>
#include <memory>

#include <halvoracore/pybridge/df_handle.h>

#include "common_widgets/hlv_code_text_edit.h"
#include "tab/tab.h"

class HLVTM;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QVBoxLayout;
class SheetView;
class TestCodeThread;
namespace halvoracore {
class WorksheetManager;
}

class ScriptPage : public Tab {
public:
    ~ScriptPage() override;

    bool open(const QVariantMap& open_dict = QVariantMap()) override;

    void _on_apply();
    void _on_cancel();
    // Refused while a test runs: one test at a time, so its end reports its own result.
    void _on_test();
    // Asks the running test to stop; its end is reported like any other.
    void _on_stop_test();
    void _show_no_method_found_err();
    // Throws when the model cannot be built; the grid then keeps the model it shows.
    void update_grid_model(const halvoracore::DataFrameHandle& new_df);
    void refresh_model_view();
    void add_to_console_text(const QString& message, bool newest_at_top = false);
    void _on_test_code_finished();
    bool test_is_running() const;

    static QString sample_code();
    static QString console_hint();
    // "Started testing code …" with the time as YYYY-MM-DD HH:MM:SS[.ffffff].
    static QString test_start_line(bool is_local, const QDateTime& now, int microseconds);

    // Not owned and possibly closed first: only read while constructing.
    SheetView* parent_sheet_view;
    // The worksheet is addressed by its id once the page is built.
    int parent_sheet_view_id;
    // Held so a test still has its data after the worksheet tab is gone.
    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    // The model the grid shows; null while a new one is being built.
    HLVTM* grid_model = nullptr;
    QPointer<TestCodeThread> test_code_thread;

    QPointer<QVBoxLayout> vertical_layout;
    QPointer<QTableView> code_result_table_view;
    QPointer<HLVCodeTextEdit> code_text_edit;
    QPointer<QHBoxLayout> code_horizontal_layout;
    QPointer<QLabel> test_label;
    QPointer<QComboBox> sampling_combo;
    QPointer<QLineEdit> sample_size_edit;
    QPointer<QLabel> rows_label;
    QPointer<QComboBox> engine_combo;
    QPointer<QPushButton> test_button;
    QPointer<QPushButton> stop_button;
    QPointer<QPushButton> apply_button;
    QPointer<QPushButton> cancel_button;
    QPointer<QLabel> console_label;
    QPointer<QPlainTextEdit> console_text_edit;

protected:
    friend class Tab;
    ScriptPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, SheetView* parent_sheet_view,
               TabState state = TabState::UNKNOWN, const QString& tool_tip = QString());
    void _create_widgets() override;
    void _create_actions() override;

private:
    void set_test_running_(bool running);
    std::unique_ptr<HLVTM> shown_model_;
};
