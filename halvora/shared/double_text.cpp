/*
 * Takes Qt's shortest round-trip digits, chooses plain or exponent notation by length or by
 * decimal exponent, and adds ".0" on request.
 */
#include "shared/double_text.h"

#include <QLocale>
#include <cmath>

QString DoubleText::shortest(double value, Layout layout, Whole whole) {
    // Returns early so that PointZero can't turn "inf" into "inf.0".
    if (!std::isfinite(value)) return QString::number(value);
    QString text;
    if (layout == Layout::Shorter) {
        text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    } else {
        const QString sci = QString::number(value, 'e', QLocale::FloatingPointShortest);
        // 1e16 gives "1e+16", exponent 16, so the exponent form stays.
        const int exponent = sci.mid(sci.indexOf(QLatin1Char('e')) + 1).toInt();
        text = exponent >= -4 && exponent < 16 ? QString::number(value, 'f', QLocale::FloatingPointShortest) : sci;
    }
    if (whole == Whole::PointZero && !text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}
