#include "script_page/script_page.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "common_widgets/hlv_code_text_edit.h"
#include "event_hub/event_hub.h"
#include "runtime_context/runtime_context.h"
#include "sheet_view/sheet_view.h"

ScriptPage::ScriptPage(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
                       SheetView* parent_sheet_view, TabState state, const QString& tool_tip)
    : Tab(tab_id, tab_name, runtime_context, tool_tip, state), parent_sheet_view(parent_sheet_view),
      parent_sheet_view_id(parent_sheet_view->tab_id) {}

QString ScriptPage::sample_code() {
    return QStringLiteral(
        "def custom_code(df):\n"
        "    # df is the worksheet's data frame; return the new one\n"
        "    return df\n");
}

void ScriptPage::_create_widgets() {
    auto* layout = new QVBoxLayout(tab_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    code_text_edit = new HLVCodeTextEdit(tab_widget);
    code_text_edit->setObjectName(QStringLiteral("code_text_edit"));
    layout->addWidget(code_text_edit);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), tab_widget);
    auto* apply = new QPushButton(QStringLiteral("Apply"), tab_widget);
    buttons->addWidget(cancel);
    buttons->addWidget(apply);
    layout->addLayout(buttons);
    QObject::connect(apply, &QPushButton::clicked, apply, halvoracore::guard([this](bool) { on_apply(); }));
    QObject::connect(cancel, &QPushButton::clicked, cancel, halvoracore::guard([this](bool) { on_cancel(); }));
}

void ScriptPage::_create_actions() {}

bool ScriptPage::open(const QVariantMap&) {
    code_text_edit->setPlainText(sample_code());
    return true;
}

void ScriptPage::on_apply() {
    signals()->on_apply_code(parent_sheet_view_id, tab_id, code_text_edit->toPlainText());
}

void ScriptPage::on_cancel() { signals()->on_close_current_tab(); }
