/*
 * Frames and unframes the byte stream of a worker, and reads just enough of a JSON record to route
 * it. FrameReader turns whatever a device has ready into whole frames, keeping its progress
 * between calls. scan_record checks a record's syntax in one pass and notes where its id stands,
 * so that with_id and write_with_id can swap the id without rebuilding the JSON. leading_id finds
 * the id when only the start of a record is at hand.
 */
#include "worker_channel.h"

#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace halvora_node {

// A head is one kind byte, T or B, and the payload length as 8 big-endian bytes. For a text
// payload of 8 bytes that is T, seven zero bytes and an 8.
QByteArray frame_head(bool binary, quint64 length) {
    QByteArray out(9, Qt::Uninitialized);
    out[0] = binary ? 'B' : 'T';
    qToBigEndian<quint64>(length, out.data() + 1);
    return out;
}

QByteArray encode_frame(bool binary, const QByteArray& payload) {
    QByteArray out;
    out.reserve(9 + payload.size());
    out.append(frame_head(binary, quint64(payload.size())));
    out.append(payload);
    return out;
}

// Builds the head of one unmasked binary WebSocket frame. Only the first fragment carries opcode
// 2, later ones carry 0 for continuation, and the top bit marks the last; a message in a single
// frame starts with 0x82.
QByteArray websocket_frame_head(bool first, bool last, quint64 length) {
    QByteArray out;
    out.append(char((last ? 0x80 : 0x00) | (first ? 0x02 : 0x00)));
    // The shortest length form is used: 125 fits in the second byte, 126 becomes the marker 126
    // and two bytes, and 70000 becomes the marker 127 and eight bytes. The heads are 2, 4 and 10
    // bytes long.
    if (length < 126) {
        out.append(char(length));
    } else if (length <= 0xFFFF) {
        out.append(char(126));
        out.resize(4);
        qToBigEndian<quint16>(quint16(length), out.data() + 2);
    } else {
        out.append(char(127));
        out.resize(10);
        qToBigEndian<quint64>(length, out.data() + 2);
    }
    return out;
}

// Returns nullopt when the device runs dry in the middle of a frame. The head bytes, the frame so
// far and the payload count stay in members, so the next call goes on from the same byte. Call it
// until it returns nullopt, as one read may bring several frames.
std::optional<WireFrame> FrameReader::take_frame(QIODevice& dev) {
    constexpr int kKeptHead = 256;
    if (!in_payload_) {
        while (head_len_ < 9) {
            const qint64 n = dev.read(head_ + head_len_, 9 - head_len_);
            if (n <= 0) return std::nullopt;
            head_len_ += int(n);
        }
        // Reset as soon as the head is complete, so the next frame's head starts at byte 0.
        head_len_ = 0;
        if (head_[0] != 'T' && head_[0] != 'B') throw std::runtime_error("worker wrote a frame of unknown kind");
        cur_ = WireFrame();
        cur_.binary = head_[0] == 'B';
        cur_.length = qFromBigEndian<quint64>(head_ + 1);
        // Checked before anything is held: a length past the limit is only drained.
        cur_.oversize = cur_.length > max_;
        // The open callback is asked only for binary frames within the limit, and its answer
        // decides: true sends the payload through piece, false collects it in the frame like a
        // text payload.
        cur_.streamed = cur_.binary && !cur_.oversize && stream_.open && stream_.open(cur_.length);
        if (!cur_.oversize && !cur_.streamed) cur_.payload.resize(int(cur_.length));
        got_ = 0;
        in_payload_ = true;
        // The loop below does not run for an empty payload, so the receiver is told of the end
        // here.
        if (cur_.streamed && cur_.length == 0) stream_.piece(nullptr, 0, true);
    }
    if (cur_.streamed) {
        // Pieces of what the device holds, at most 1 MB each, into one
        // buffer that is reused.
        constexpr quint64 kPiece = 1 << 20;
        while (got_ < cur_.length) {
            piece_.resize(int(qMin(kPiece, cur_.length - got_)));
            const qint64 n = dev.read(piece_.data(), piece_.size());
            if (n <= 0) return std::nullopt;
            got_ += quint64(n);
            // The last argument is true only for the piece that completes the payload. The bytes
            // are valid during the call alone, because the next read overwrites them.
            stream_.piece(piece_.constData(), n, got_ == cur_.length);
        }
    } else if (!cur_.oversize) {
        while (got_ < cur_.length) {
            const qint64 n = dev.read(cur_.payload.data() + got_, qint64(cur_.length - got_));
            if (n <= 0) return std::nullopt;
            got_ += quint64(n);
        }
    } else {
        // The payload must still be read to its end, or its bytes would be taken for the next
        // frame's head. Only the first 256 are kept, enough for leading_id to look for an id.
        char scratch[65536];
        while (got_ < cur_.length) {
            const qint64 n = dev.read(scratch, qint64(qMin<quint64>(sizeof scratch, cur_.length - got_)));
            if (n <= 0) return std::nullopt;
            if (cur_.payload.size() < kKeptHead) cur_.payload.append(scratch, int(qMin<qint64>(n, kKeptHead - cur_.payload.size())));
            got_ += quint64(n);
        }
    }
    in_payload_ = false;
    return std::move(cur_);
}

// ---- the light look at a record ----

namespace {

// A cursor over JSON bytes that takes one token at a time. It points into the caller's array,
// which must outlive it and stay unchanged. A failed token leaves the position where reading
// stopped, which scan_record reports as the byte of the error. Test at_end before calling peek.
class Scanner {
public:
    Scanner(const QByteArray& s) : b_(s.constData()), n_(s.size()) {}

    int pos() const { return i_; }
    bool at_end() const { return i_ >= n_; }
    char peek() const { return b_[i_]; }
    void skip_ws() {
        while (i_ < n_ && (b_[i_] == ' ' || b_[i_] == '\t' || b_[i_] == '\n' || b_[i_] == '\r')) ++i_;
    }
    // On success the position is just past the closing quote. The flag tells whether there was a
    // backslash, so that plain strings can skip the decoding. Raw control bytes below 0x20 are
    // refused, as JSON requires.
    bool string(bool* escaped) {
        *escaped = false;
        if (i_ >= n_ || b_[i_] != '"') return false;
        ++i_;
        while (i_ < n_) {
            const unsigned char c = static_cast<unsigned char>(b_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            *escaped = true;
            if (i_ >= n_) return false;
            const char e = b_[i_++];
            if (e == 'u') {
                for (int k = 0; k < 4; ++k, ++i_)
                    if (i_ >= n_ || !std::isxdigit(static_cast<unsigned char>(b_[i_]))) return false;
            } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
                // strchr also matches the terminating zero of its list, hence the separate test
                // for a zero byte.
                return false;
            }
        }
        return false;
    }
    bool number() {
        const int start = i_;
        if (i_ < n_ && b_[i_] == '-') ++i_;
        if (i_ >= n_) return false;
        // A leading zero stands alone: of 01 only the 0 is taken, and the 1 left over is refused
        // by scan_record, which expects a comma or a bracket there.
        if (b_[i_] == '0') ++i_;
        else if (!digits()) return false;
        if (i_ < n_ && b_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        if (i_ < n_ && (b_[i_] == 'e' || b_[i_] == 'E')) {
            ++i_;
            if (i_ < n_ && (b_[i_] == '+' || b_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        return i_ > start;
    }
    // Compares only the word's own length, so truex passes here as true and the x is left for the
    // caller to refuse.
    bool literal() {
        for (const char* w : {"true", "false", "null"}) {
            const int len = int(std::strlen(w));
            if (n_ - i_ >= len && std::memcmp(b_ + i_, w, size_t(len)) == 0) {
                i_ += len;
                return true;
            }
        }
        return false;
    }
    void advance() { ++i_; }

private:
    bool digits() {
        const int start = i_;
        while (i_ < n_ && b_[i_] >= '0' && b_[i_] <= '9') ++i_;
        return i_ > start;
    }
    const char* b_;
    int n_;
    int i_ = 0;
};

// A JSON string's text; escapes decoded by Qt's parser.
QString string_value(const QByteArray& raw, bool escaped) {
    // Without escapes the text is the bytes between the two quotes.
    if (!escaped) return QString::fromUtf8(raw.constData() + 1, raw.size() - 2);
    // The string is wrapped in an array because a JSON document is read from an array or object.
    return QJsonDocument::fromJson("[" + raw + "]").array().at(0).toString();
}

// Both bounds are included, and 1.5 fails because its floor is 1. A member that is absent is no
// double and fails too.
bool whole_within(const QJsonValue& v, double low, double high) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return d >= low && d <= high && std::floor(d) == d;
}

}  // namespace

// Walks the record as a state machine, with a stack of open brackets in place of recursion. In
// {"id":7} the value starts at byte 6 and ends before byte 7, and these two offsets become
// id_begin and id_end. The id, type and attachments count only as members of the record itself.
RecordScan scan_record(const QByteArray& s, int max_depth, qint64 max_attachment) {
    RecordScan r;
    Scanner sc(s);
    // ArrFirst and FirstKey differ from Value and Key in allowing the closing bracket. They apply
    // only right after an opening one, so [] passes and [1,] does not.
    enum class St { Value, ArrFirst, After, Key, FirstKey, Colon };
    St st = St::Value;
    std::vector<char> stack;
    QString key;
    int value_begin = -1;
    int att_begin = -1, att_end = -1;
    bool seen_type = false;
    // The outermost bracket is known to be a brace, so a stack of one means the scan stands
    // directly in the record.
    const auto top_member = [&] { return stack.size() == 1; };
    // A member of the record itself ends at `end`.
    const auto value_done = [&](int end) -> QString {
        // For an object or array this runs after its bracket was popped, so a nested value that
        // ends back at depth one is seen as a member of the record, from the value_begin noted at
        // its opening bracket.
        st = St::After;
        if (!top_member()) return QString();
        if (key == QLatin1String("id")) {
            if (r.id_begin >= 0) return QStringLiteral("The record names its id twice");
            r.id_begin = value_begin;
            r.id_end = end;
        } else if (key == QLatin1String("attachments")) {
            if (att_begin >= 0) return QStringLiteral("The record describes its attachments twice");
            att_begin = value_begin;
            att_end = end;
        } else if (key == QLatin1String("type")) {
            if (seen_type) return QStringLiteral("The record names its type twice");
            seen_type = true;
            const QByteArray raw = s.mid(value_begin, end - value_begin);
            // A type that is not a string is passed over without an error and leaves r.type as it
            // was.
            if (raw.startsWith('"')) r.type = string_value(raw, raw.contains('\\'));
        }
        return QString();
    };
    const auto fail = [&](const QString& why) {
        r.error = why;
        return r;
    };
    // Called before fail on the ways out of the loop, because fail returns a copy of r as it
    // stands. A record broken after its id can thus still be answered under that id.
    const auto finish_id = [&] {
        if (r.id_begin < 0) return;
        bool ok = false;
        const double v = s.mid(r.id_begin, r.id_end - r.id_begin).toDouble(&ok);
        const char first = s.at(r.id_begin);
        if (ok && (first == '-' || (first >= '0' && first <= '9'))) {
            r.has_id = true;
            r.id = v;
        }
    };

    sc.skip_ws();
    if (sc.at_end() || sc.peek() != '{') return fail(QStringLiteral("Not a request record"));
    for (;;) {
        sc.skip_ws();
        if (sc.at_end()) {
            // Running out of text is right only once the outer brace has closed.
            if (stack.empty() && st == St::After) break;
            finish_id();
            return fail(QStringLiteral("The record ends early"));
        }
        const char c = sc.peek();
        QString why;
        switch (st) {
        case St::ArrFirst:
            if (c == ']') {
                sc.advance();
                stack.pop_back();
                why = value_done(sc.pos());
                break;
            }
            // The character is not consumed: the loop looks at it again in the new state.
            st = St::Value;
            continue;
        case St::Value: {
            if (top_member()) value_begin = sc.pos();
            if (c == '{' || c == '[') {
                // Tested before the push, so with a limit of 128 the 128th bracket is accepted and
                // the 129th refused.
                if (int(stack.size()) >= max_depth) {
                    finish_id();
                    return fail(QStringLiteral("The record is nested more than %1 levels deep").arg(max_depth));
                }
                stack.push_back(c);
                sc.advance();
                st = c == '{' ? St::FirstKey : St::ArrFirst;
                continue;
            }
            bool escaped = false;
            const bool ok = c == '"' ? sc.string(&escaped) : (c == '-' || (c >= '0' && c <= '9')) ? sc.number() : sc.literal();
            if (!ok) {
                finish_id();
                return fail(QStringLiteral("Not a JSON record (at byte %1)").arg(sc.pos()));
            }
            why = value_done(sc.pos());
            break;
        }
        case St::After:
            if (stack.empty()) {
                finish_id();
                return fail(QStringLiteral("Text follows the record (at byte %1)").arg(sc.pos()));
            }
            if (c == ',') {
                sc.advance();
                // After a comma an object needs a key and an array a value; neither may close
                // here.
                st = stack.back() == '{' ? St::Key : St::Value;
                continue;
            }
            if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
                sc.advance();
                stack.pop_back();
                why = value_done(sc.pos());
                break;
            }
            finish_id();
            return fail(QStringLiteral("Not a JSON record (at byte %1)").arg(sc.pos()));
        case St::FirstKey:
            if (c == '}') {
                sc.advance();
                stack.pop_back();
                why = value_done(sc.pos());
                break;
            }
            st = St::Key;
            continue;
        case St::Key: {
            const int begin = sc.pos();
            bool escaped = false;
            if (!sc.string(&escaped)) {
                finish_id();
                return fail(QStringLiteral("Not a JSON record (at byte %1)").arg(sc.pos()));
            }
            // Keys deeper down are checked for syntax but not kept, so an id inside payload does
            // not replace the record's own.
            if (top_member()) key = string_value(s.mid(begin, sc.pos() - begin), escaped);
            st = St::Colon;
            continue;
        }
        case St::Colon:
            if (c != ':') {
                finish_id();
                return fail(QStringLiteral("Not a JSON record (at byte %1)").arg(sc.pos()));
            }
            sc.advance();
            st = St::Value;
            continue;
        }
        if (!why.isEmpty()) {
            finish_id();
            return fail(why);
        }
    }
    finish_id();
    if (!r.has_id) return fail(QStringLiteral("The record has no numeric id"));
    if (att_begin >= 0) {
        // Only this slice of the record goes through Qt's parser; the rest was checked by the scan
        // without building a tree.
        const QJsonDocument doc = QJsonDocument::fromJson(s.mid(att_begin, att_end - att_begin));
        const QString bad = QStringLiteral("The record's attachments are not a list of lengths and checksums");
        if (!doc.isArray()) return fail(bad);
        const QJsonArray list = doc.array();
        for (const QJsonValue& v : list) {
            const QJsonObject m = v.toObject();
            // Both numbers must be whole and in range before the casts below; 4294967295 is the
            // largest value a quint32 holds.
            if (!v.isObject() || !whole_within(m.value(QLatin1String("length")), 0, double(max_attachment)) ||
                !whole_within(m.value(QLatin1String("crc32")), 0, 4294967295.0))
                return fail(bad);
            r.attachment_lengths << qint64(m.value(QLatin1String("length")).toDouble());
            r.attachment_crcs << quint32(m.value(QLatin1String("crc32")).toDouble());
        }
    }
    return r;
}

// The scan must come from this same s and have found an id, as its offsets are used to cut. Giving
// {"id":7} the id 12 yields 8 - 1 + 2 = 9 bytes, or 18 with the frame head.
QByteArray with_id(const QByteArray& s, const RecordScan& scan, qint64 id, bool framed) {
    const QByteArray number = QByteArray::number(id);
    const qint64 length = qint64(s.size()) - (scan.id_end - scan.id_begin) + number.size();
    QByteArray out;
    out.reserve(int((framed ? 9 : 0) + length));
    if (framed) out.append(frame_head(false, quint64(length)));
    out.append(s.constData(), scan.id_begin);
    out.append(number);
    out.append(s.constData() + scan.id_end, s.size() - scan.id_end);
    return out;
}

// Sends the same bytes as with_id with framed set, but writes what follows the id straight from s,
// so a large record is not copied first.
void write_with_id(QIODevice& dev, const QByteArray& s, const RecordScan& scan, qint64 id) {
    const QByteArray number = QByteArray::number(id);
    const qint64 length = qint64(s.size()) - (scan.id_end - scan.id_begin) + number.size();
    QByteArray head = frame_head(false, quint64(length));
    head.append(s.constData(), scan.id_begin);
    head.append(number);
    dev.write(head);
    dev.write(s.constData() + scan.id_end, s.size() - scan.id_end);
}

// Works on the cut-off start of a record, where scan_record would fail. The id must be the first
// member and its key written without escapes; otherwise the result is nullopt.
std::optional<qint64> leading_id(const QByteArray& head) {
    Scanner sc(head);
    sc.skip_ws();
    if (sc.at_end() || sc.peek() != '{') return std::nullopt;
    sc.advance();
    sc.skip_ws();
    const int key = sc.pos();
    bool escaped = false;
    if (!sc.string(&escaped) || head.mid(key, sc.pos() - key) != "\"id\"") return std::nullopt;
    sc.skip_ws();
    if (sc.at_end() || sc.peek() != ':') return std::nullopt;
    sc.advance();
    sc.skip_ws();
    const int begin = sc.pos();
    if (!sc.number() || sc.at_end()) return std::nullopt;  // a number cut off by the head's end is not whole
    bool ok = false;
    // Narrower than number(): 1.5 and 1e3 are valid JSON numbers but do not convert here, and give
    // nullopt.
    const qint64 id = head.mid(begin, sc.pos() - begin).toLongLong(&ok);
    return ok ? std::optional<qint64>(id) : std::nullopt;
}

}  // namespace halvora_node
