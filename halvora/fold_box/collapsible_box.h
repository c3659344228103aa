#pragma once
// A titled section that folds: a flat arrow button above a content area.
// Owners drive it with expand_layout / collapse_layout; its own visibility is
// the owner's business and independent of the folded state.
#include <QToolButton>
#include <QWidget>
#include <optional>

class QFrame;
class QLayout;

// A checkable tool button with its text and state set at construction.
class HLVToolButton : public QToolButton {
    Q_OBJECT
public:
    explicit HLVToolButton(QWidget* parent = nullptr, const QString& text = QString(),
                           bool checkable = true, bool checked = false);
};

class CollapsibleBox : public QWidget {
    Q_OBJECT
public:
    explicit CollapsibleBox(QWidget* parent = nullptr, const QString& title = QString());

    // Installs the section's content; the first layout stays for good.
    void setContentLayout(QLayout* layout);
    void expand_layout();
    void collapse_layout();
    // Flips the section on the button's press, by the content area alone.
    void on_pressed();

    // Each given value is applied to a copy of the widget's font: bold, then
    // + increment, then - decrement; the copy is always set back.
    static void change_font_size(QWidget* widget, std::optional<int> increment_size = std::nullopt,
                                 std::optional<int> decrement_size = std::nullopt,
                                 std::optional<bool> is_bold = std::nullopt);

    QToolButton* toggle_button;
    QFrame* content_area;

protected:
    void _set_visible(bool visible);
};
