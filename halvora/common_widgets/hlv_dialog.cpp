/*
 * Gives dialogs their shared set-up and message popups. Construction has two steps: the
 * constructor fills the members, then init calls the virtual widget hook, which could not reach a
 * subclass override from the base constructor. The popup calls all end in popup_result, which
 * joins the texts and picks the success or error box.
 */
#include "common_widgets/hlv_dialog.h"

#include <QComboBox>

#include "glyph_store/glyph_store.h"
#include "halvoracore/base/err.h"
#include "halvoracore/base/log_manager.h"
#include "runtime_context/runtime_context.h"
#include "shared/app_def.h"

using namespace halvoracore;

// msg_box and icons exist from the start: subclass constructors, which run
// before the hook, use them.
HLVDialog::HLVDialog(QWidget* parent, RuntimeContext* runtime_context)
    : QDialog(parent),
      parent_widget(parent),
      logger(log_manager_glbl.get_logger()),
      runtime_context(runtime_context),
      msg_box(this),
      icons(&icons_glbl) {}

void HLVDialog::init() {
    if (initialised_) return;
    // Set before the hook runs, so a nested or second call cannot build the widgets twice.
    initialised_ = true;
    _create_widgets();
}

// A missing context or combo box is thrown and caught right here, so callers never see an
// exception; it is logged only when AppDef::DEBUG is on. In light mode the combo box is not even
// checked.
void HLVDialog::fix_dark_mode(QComboBox* combo_widget) {
    try {
        if (!runtime_context) throw RuntimeError("no runtime context");
        if (!runtime_context->is_dark_mode) return;
        if (!combo_widget) throw ValueError("no combo box");
        combo_widget->setStyleSheet("color: white;");
    } catch (...) {
        if (AppDef::DEBUG) logger->error("Could not change stylesheet for dark mode", true);
    }
}

void HLVDialog::popup_result(bool success, const QString& msg, const QString& details, const QString& title,
                             const QString& intro_msg, bool user_error) {
    QString text;
    if (!intro_msg.isEmpty()) text = intro_msg;
    if (!msg.isEmpty()) {
        // The separator is added only between two non-empty parts: "A" and "B" give "A", a blank
        // line, "B", while "B" alone stays "B".
        if (!text.isEmpty()) text += "\n\n";
        text += msg;
    }
    if (success)
        msg_box.success(text, details, title);
    else
        msg_box.error(text, details, title, user_error);
}

void HLVDialog::popup_success(const QString& msg, const QString& details, const QString& title,
                              const QString& intro_msg) {
    popup_result(true, msg, details, title, intro_msg);
}

void HLVDialog::popup_error(const QString& msg, const QString& details, const QString& title,
                            const QString& intro_msg, bool user_error) {
    popup_result(false, msg, details, title, intro_msg, user_error);
}

void HLVDialog::popup_op_result(const std::optional<OPResult>& op_result, const QString& intro_msg) {
    if (!op_result) return;
    // Details alone are enough to show a box, even though its main text is then empty.
    if (intro_msg.isEmpty() && op_result->msg.isEmpty() && op_result->details.isEmpty()) return;
    // The result carries an error flag, so it is inverted into success; user_error keeps its
    // default of false.
    popup_result(!op_result->error, op_result->msg, op_result->details, QString(), intro_msg);
}

void HLVDialog::change_font_size(QWidget* widget, std::optional<int> increment_size,
                                 std::optional<int> decrement_size, std::optional<bool> is_bold,
                                 std::optional<QString> family, std::optional<int> weight,
                                 std::optional<bool> is_italic) {
    if (!widget) return;
    QFont font = widget->font();
    if (is_italic) font.setItalic(*is_italic);
    if (weight) font.setWeight(*weight);
    if (family) font.setFamily(*family);
    // Comes after weight and so overrides it: a weight of Medium with is_bold false ends as
    // Normal.
    if (is_bold) font.setBold(*is_bold);
    if (increment_size) font.setPointSize(font.pointSize() + *increment_size);
    // Reads the size already increased above: 10 points with increment 3 and decrement 1 ends at
    // 12.
    if (decrement_size) font.setPointSize(font.pointSize() - *decrement_size);
    widget->setFont(font);
}
