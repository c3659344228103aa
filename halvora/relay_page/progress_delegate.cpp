#include "relay_page/progress_delegate.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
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
    // The style's bar is most of what a repaint costs while thousands of
    // files report: each value, size and background is drawn once, on the
    // cell's own background and in its device's pixel format (which rounds
    // the antialiased edges its own way), and copied from then on.
    const QColor under = (option.state & QStyle::State_Selected) ? option.palette.highlight().color()
                                                                  : option.palette.base().color();
    QPaintDevice* device = painter->device();
    const qreal ratio = device ? device->devicePixelRatioF() : 1.0;
    const QImage::Format format = device && device->devType() == QInternal::Image
                                      ? static_cast<QImage*>(device)->format()
                                      : QImage::Format_ARGB32_Premultiplied;
    const QString key = QStringLiteral("hlv_progress_%1_%2x%3_%4_%5_%6")
                            .arg(progress)
                            .arg(option.rect.width())
                            .arg(option.rect.height())
                            .arg(under.rgba())
                            .arg(ratio)
                            .arg(int(format));
    QPixmap drawn;
    if (!QPixmapCache::find(key, &drawn)) {
        QImage image(option.rect.size() * ratio, format);
        image.setDevicePixelRatio(ratio);
        image.fill(under);
        QPainter p(&image);
        QStyleOptionProgressBar bar;
        bar.rect = QRect(QPoint(0, 0), option.rect.size());
        bar.minimum = 0;
        bar.maximum = 100;
        bar.progress = progress;
        bar.text = QString::number(progress) + QStringLiteral("%");
        bar.textVisible = true;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, &p);
        p.end();
        drawn = QPixmap::fromImage(image, Qt::NoFormatConversion);
        QPixmapCache::insert(key, drawn);
    }
    painter->drawPixmap(option.rect.topLeft(), drawn);
}
