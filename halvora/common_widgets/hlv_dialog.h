#pragma once
// Base of every dialog: parent, logger, runtime context, a message box over
// the dialog, the icon provider, the widget hook and the popup operations.
//
// Made through HLVDialog::create<D>(parent, runtime_context, ...), which runs
// the widget hook once the object is whole.
#include <QDialog>
#include <QPointer>
#include <optional>
#include <utility>

#include "halvoracore/base/core_def.h"
#include "msg_box/msg_box.h"

class GlyphStore;
class QComboBox;
class RuntimeContext;
namespace halvoracore {
class Logger;
}

class HLVDialog : public QDialog {
    Q_OBJECT
public:
    template <class D, class... Args>
    static D* create(Args&&... args) {
        D* dialog = new D(std::forward<Args>(args)...);
        static_cast<HLVDialog*>(dialog)->init();
        return dialog;
    }

    // The parent given to the constructor (also the dialog's Qt parent).
    QPointer<QWidget> parent_widget;
    halvoracore::Logger* logger;
    RuntimeContext* runtime_context;
    MsgBox msg_box;
    GlyphStore* icons;

    // In dark mode, white text on a combo box made in code.
    void fix_dark_mode(QComboBox* combo_widget);
    // intro_msg, a blank line, msg (an empty part left out with its blank line).
    void popup_result(bool success, const QString& msg = QString(), const QString& details = QString(),
                      const QString& title = QString(), const QString& intro_msg = QString(),
                      bool user_error = false);
    void popup_success(const QString& msg, const QString& details = QString(), const QString& title = QString(),
                       const QString& intro_msg = QString());
    void popup_error(const QString& msg, const QString& details = QString(), const QString& title = QString(),
                     const QString& intro_msg = QString(), bool user_error = false);
    // Nothing when there is no result, or nothing to say and no intro.
    void popup_op_result(const std::optional<halvoracore::OPResult>& op_result,
                         const QString& intro_msg = QString());

    // Each given value is applied to a copy of the widget's font, in this
    // order: italic, weight, family, bold, + increment, - decrement.
    static void change_font_size(QWidget* widget, std::optional<int> increment_size = std::nullopt,
                                 std::optional<int> decrement_size = std::nullopt,
                                 std::optional<bool> is_bold = std::nullopt,
                                 std::optional<QString> family = std::nullopt,
                                 std::optional<int> weight = std::nullopt,
                                 std::optional<bool> is_italic = std::nullopt);

protected:
    HLVDialog(QWidget* parent, RuntimeContext* runtime_context);
    // Builds widgets that need the whole object; empty here.
    virtual void _create_widgets() {}

private:
    void init();
    bool initialised_ = false;
};
