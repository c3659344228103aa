/*
 * A titled button above a content area that folds and unfolds. A press, expand_layout and
 * collapse_layout all end in _set_visible, which changes the button, its arrow and the area
 * together. Owners supply the content once, through setContentLayout.
 */
#include "fold_box/collapsible_box.h"

#include <QFrame>
#include <QVBoxLayout>

// The order matters: Qt ignores setChecked on a button that is not checkable, so checkable must be
// set first. With checkable false, checked true has no effect.
HLVToolButton::HLVToolButton(QWidget* parent, const QString& text, bool checkable, bool checked)
    : QToolButton(parent) {
    setText(text);
    setCheckable(checkable);
    setChecked(checked);
}

CollapsibleBox::CollapsibleBox(QWidget* parent, const QString& title) : QWidget(parent) {
    toggle_button = new QToolButton(this);
    toggle_button->setText(title);
    toggle_button->setCheckable(true);
    toggle_button->setChecked(false);
    toggle_button->setStyleSheet(QStringLiteral("QToolButton { border: none; }"));
    toggle_button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle_button->setArrowType(Qt::RightArrow);
    change_font_size(toggle_button, 1);
    connect(toggle_button, &QToolButton::pressed, this, [this] { on_pressed(); });

    content_area = new QFrame(this);
    content_area->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    content_area->setFrameShape(QFrame::NoFrame);

    auto* lay = new QVBoxLayout(this);
    lay->setSpacing(0);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(toggle_button);
    lay->addWidget(content_area);
}

void CollapsibleBox::setContentLayout(QLayout* layout) {
    // A widget keeps the first layout it is given; Qt warns and ignores later
    // ones, which is the behaviour owners rely on.
    if (content_area->layout() != nullptr || layout == nullptr) return;
    // The area takes ownership of the layout here; one turned away above stays with the caller.
    content_area->setLayout(layout);
}

void CollapsibleBox::expand_layout() { _set_visible(true); }

void CollapsibleBox::collapse_layout() { _set_visible(false); }

// The next state comes from the area itself, not from the button's checked flag.
void CollapsibleBox::on_pressed() { _set_visible(!content_area->isVisible()); }

void CollapsibleBox::_set_visible(bool visible) {
    toggle_button->setChecked(visible);
    toggle_button->setArrowType(visible ? Qt::DownArrow : Qt::RightArrow);
    content_area->setVisible(visible);
}

void CollapsibleBox::change_font_size(QWidget* widget, std::optional<int> increment_size,
                                      std::optional<int> decrement_size, std::optional<bool> is_bold) {
    // This is a copy, so nothing changes until setFont. Empty options leave their property alone,
    // and both sizes may be given: 10 points with increment 3 and decrement 1 ends at 12.
    QFont font = widget->font();
    if (is_bold) font.setBold(*is_bold);
    if (increment_size) font.setPointSize(font.pointSize() + *increment_size);
    if (decrement_size) font.setPointSize(font.pointSize() - *decrement_size);
    widget->setFont(font);
}
