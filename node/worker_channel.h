#pragma once
// The channel between the node and a worker process: frames over the worker's standard
// streams: one kind byte ('T' text, 'B' binary), an 8-byte big-endian length,
// then the payload.
#include <QByteArray>
#include <optional>

namespace halvora_node {

struct WireFrame {
    bool binary = false;
    QByteArray payload;
};

QByteArray encode_frame(bool binary, const QByteArray& payload);
// Takes one whole frame off the front of buf, or nothing while it is incomplete.
// A frame of an unknown kind throws std::runtime_error.
std::optional<WireFrame> take_frame(QByteArray& buf);

}  // namespace halvora_node
