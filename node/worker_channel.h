#pragma once
// The channel between the node and a worker process: frames over the worker's standard
// streams: one kind byte ('T' text, 'B' binary), an 8-byte big-endian length,
// then the payload. And the light look at a record that the node takes
// before it passes the record on as received.
#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class QIODevice;

namespace halvora_node {

struct WireFrame {
    bool binary = false;
    QByteArray payload;
    // Longer than the reader takes: read and dropped, payload holds only its
    // first bytes.
    bool oversize = false;
    quint64 length = 0;
    // Handed on in pieces as it came (FrameStream): payload holds nothing.
    bool streamed = false;
};

// Where a binary frame goes that is not buffered whole: open() is asked at
// its head, and where it says yes, piece() takes the payload as it arrives,
// the last piece marked as such (an empty frame: one empty last piece).
struct FrameStream {
    std::function<bool(quint64 length)> open;
    std::function<void(const char* data, qint64 n, bool last)> piece;
};

QByteArray frame_head(bool binary, quint64 length);
QByteArray encode_frame(bool binary, const QByteArray& payload);
// The head of one unmasked WebSocket frame of a binary message, as a server
// sends it: the first opens the message, the last ends it.
QByteArray websocket_frame_head(bool first, bool last, quint64 length);

// Frames off a device, each payload read straight into a buffer reserved
// once for it. A frame longer than max_payload is never buffered.
class FrameReader {
public:
    explicit FrameReader(quint64 max_payload) : max_(max_payload) {}
    void set_stream(FrameStream stream) { stream_ = std::move(stream); }
    // The next whole frame, or nothing while it is still coming. A frame of
    // an unknown kind throws std::runtime_error.
    std::optional<WireFrame> take_frame(QIODevice& dev);

private:
    quint64 max_;
    FrameStream stream_;
    QByteArray piece_;
    char head_[9] = {};
    int head_len_ = 0;
    bool in_payload_ = false;
    WireFrame cur_;
    quint64 got_ = 0;
};

// A record's top level, as far as the node needs it.
struct RecordScan {
    QString error;  // empty: a well-formed record
    bool has_id = false;
    double id = 0;
    // Byte span of the id's value, for replacing it.
    int id_begin = -1, id_end = -1;
    QString type;
    QList<qint64> attachment_lengths;
    QList<quint32> attachment_crcs;
};

// A JSON object whose nesting stays within max_depth, with a numeric id
// and attachments absent or a list of objects each with a whole length
// (0 to max_attachment) and a whole crc32. The id is read even when the
// rest fails, so that the request can be answered.
RecordScan scan_record(const QByteArray& utf8, int max_depth, qint64 max_attachment);
// The record as received with only its id replaced; framed, for a worker.
QByteArray with_id(const QByteArray& utf8, const RecordScan& scan, qint64 id, bool framed);
// The same framed record written to dev in pieces, so that a large one is
// copied once, into dev's buffer, and not first into a frame of its own.
void write_with_id(QIODevice& dev, const QByteArray& utf8, const RecordScan& scan, qint64 id);
// The id of a record from its first bytes, where a writer puts it first.
std::optional<qint64> leading_id(const QByteArray& head);

}  // namespace halvora_node
