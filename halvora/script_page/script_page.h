#pragma once
// Custom code over one worksheet's data frame, applied as a step.
#include <QPointer>

#include "tab/tab.h"

class QPlainTextEdit;
class SheetView;

class ScriptPage : public Tab {
public:
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    // Hands the code to the worksheet through the hub.
    void on_apply();
    void on_cancel();

    static QString sample_code();

    SheetView* parent_sheet_view;
    // The worksheet may be closed first: apply goes by its id.
    int parent_sheet_view_id;
    QPointer<QPlainTextEdit> code_text_edit;

protected:
    friend class Tab;
    ScriptPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context, SheetView* parent_sheet_view,
               TabState state = TabState::UNKNOWN, const QString& tool_tip = QString());
    void _create_widgets() override;
    void _create_actions() override;
};
