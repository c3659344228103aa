#include "worker_channel.h"

#include <QtEndian>
#include <stdexcept>

namespace halvora_node {

QByteArray encode_frame(bool binary, const QByteArray& payload) {
    QByteArray out;
    out.reserve(9 + payload.size());
    out.append(binary ? 'B' : 'T');
    char len[8];
    qToBigEndian<quint64>(quint64(payload.size()), len);
    out.append(len, 8);
    out.append(payload);
    return out;
}

std::optional<WireFrame> take_frame(QByteArray& buf) {
    if (buf.size() < 9) return std::nullopt;
    const char kind = buf.at(0);
    if (kind != 'T' && kind != 'B') throw std::runtime_error("worker wrote a frame of unknown kind");
    const quint64 len = qFromBigEndian<quint64>(buf.constData() + 1);
    if (quint64(buf.size() - 9) < len) return std::nullopt;
    WireFrame f;
    f.binary = kind == 'B';
    f.payload = buf.mid(9, int(len));
    buf.remove(0, int(9 + len));
    return f;
}

}  // namespace halvora_node
