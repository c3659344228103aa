#include "relay_page/progress_delegate.h"

#include <QApplication>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <cmath>

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QVariant value = index.data();
    int progress = 0;
    bool ok = false;
    // Truncated toward zero: 99.9 paints as 99.
    if (value.userType() == QMetaType::Double || value.userType() == QMetaType::Float) {
        const double d = value.toDouble();
        ok = std::isfinite(d) && std::fabs(d) < 2e9;
        if (ok) progress = int(std::trunc(d));
    } else if (value.isValid()) {
        progress = value.toString().trimmed().toInt(&ok);
    }
    if (!ok || progress <= 0) return;
    QStyleOptionProgressBar bar;
    bar.rect = option.rect;
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = progress;
    bar.text = QString::number(progress) + QStringLiteral("%");
    bar.textVisible = true;
    QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
}
