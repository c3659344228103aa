#include "hierarchy_model/tree_element.h"

#include <QRandomGenerator>

namespace {

// A version 4 UUID from the securely seeded global generator, written out
// directly: a folder of 100,000 entries makes one per row, and QUuid's own
// draws from the system source one at a time.
QString random_uuid() {
    quint64 w[2] = {QRandomGenerator::global()->generate64(), QRandomGenerator::global()->generate64()};
    w[0] = (w[0] & ~quint64(0xF000)) | quint64(0x4000);                              // version 4
    w[1] = (w[1] & ~(quint64(0xC0) << 56)) | (quint64(0x80) << 56);                   // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    QString out(36, Qt::Uninitialized);
    QChar* o = out.data();
    int nibble = 0;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) o[nibble++] = QLatin1Char('-');
        const quint64 word = w[i / 16];
        o[nibble++] = QLatin1Char(hex[(word >> (60 - 4 * (i % 16))) & 0xF]);
    }
    return out;
}

}  // namespace

TreeElement::TreeElement() : uuid(random_uuid()) {}

TreeElement::~TreeElement() = default;
