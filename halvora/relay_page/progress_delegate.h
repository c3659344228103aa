#pragma once
// Paints a completion cell as a progress bar with its percentage; a value
// of 0 or less, or one that is no number, leaves the cell blank.
#include <QStyledItemDelegate>

class ProgressDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
