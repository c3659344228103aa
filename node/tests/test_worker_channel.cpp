// The node's own reading of frames and records: what it lets through, what
// it refuses, and that it never holds what it drops.
#include <gtest/gtest.h>

#include <QBuffer>

#include "worker_channel.h"

using namespace halvora_node;

namespace {

// The object is the first level and depth - 1 arrays follow, so nested(128) sits exactly on the
// limit the tests pass in and nested(129) is one past it.
QByteArray nested(int depth) {
    // The record itself is one level.
    return "{\"id\":1,\"payload\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
}

}  // namespace

TEST(RecordScan, RefusesWhatIsNoRecordAndKeepsTheId) {
    const QList<std::tuple<QByteArray, bool, const char*>> cases = {
        {R"({"id":7,"type":"GetWSStateRequest","payload":{}})", true, ""},
        {R"({"id":7,"attachments":[{"length":3,"crc32":12}]})", true, ""},
        {R"({"id":7,"attachments":[]})", true, ""},
        {R"( {"payload":{"a":[1,2.5e3,"x\"}",null,true]},"id":7} )", true, ""},
        {R"({"id":7,"attachments":5})", false, "attachments"},
        {R"({"id":7,"attachments":"abc"})", false, "attachments"},
        {R"({"id":7,"attachments":{"a":1}})", false, "attachments"},
        {R"({"id":7,"attachments":[5]})", false, "attachments"},
        {R"({"id":7,"attachments":[{"length":-1,"crc32":0}]})", false, "attachments"},
        {R"({"id":7,"attachments":[{"length":1.5,"crc32":0}]})", false, "attachments"},
        {R"({"id":7,"attachments":[{"length":1}]})", false, "attachments"},
        {R"({"id":7,"attachments":[{"length":1025,"crc32":0}]})", false, "attachments"},
        {R"({"id":7,"id":8})", false, "twice"},
        {R"({"id":7,"\u0069d":8})", false, "twice"},
        {R"({"id":7,"payload":{"a":1})", false, "ends early"},
        {R"({"id":7} x)", false, "follows"},
        {R"({"id":7,"payload":[1,]})", false, "Not a JSON"},
        {R"({"id":"7"})", false, "no numeric id"},
        {"abc", false, "Not a request record"},
        {"[1]", false, "Not a request record"},
        {nested(128), true, ""},
        {nested(129), false, "nested more than 128"},
        {nested(1000), false, "nested more than 128"},
    };
    // The error must be empty exactly when the text is accepted. For a refused text it only has to
    // contain the given fragment, so the rest of the wording may change.
    for (const auto& [text, ok, why] : cases) {
        const RecordScan s = scan_record(text, 128, 1024);
        EXPECT_EQ(s.error.isEmpty(), ok) << text.left(80).toStdString() << ": " << s.error.toStdString();
        EXPECT_TRUE(s.error.contains(QLatin1String(why))) << text.left(80).toStdString() << ": " << s.error.toStdString();
        // A refused request that named its id can still be answered.
        if (text.startsWith("{\"id\":7")) EXPECT_TRUE(s.has_id && s.id == 7) << text.toStdString();
    }
}

TEST(RecordScan, PassesTheRecordAsReceivedWithOnlyItsIdReplaced) {
    const QByteArray text = R"({ "id" : 12 , "type":"X\u0041","payload":{"id":3,"v":"é"}})";
    const RecordScan s = scan_record(text, 128, 1024);
    ASSERT_TRUE(s.error.isEmpty()) << s.error.toStdString();
    EXPECT_EQ(s.type, "XA");
    EXPECT_EQ(with_id(text, s, 987654, false), R"({ "id" : 987654 , "type":"X\u0041","payload":{"id":3,"v":"é"}})");
    // The head takes 9 bytes, and the length in it must count the record after its id shrank from
    // 12 to 5, not the text that was scanned.
    const QByteArray framed = with_id(text, s, 5, true);
    EXPECT_EQ(framed.left(9), frame_head(false, quint64(framed.size() - 9)));
    EXPECT_EQ(leading_id(R"({"id": 41, "type": "GetFileResponse", "payload": {"op_)"), 41);
    EXPECT_FALSE(leading_id(R"({"type": "x", "id": 41})"));
    EXPECT_FALSE(leading_id(R"({"id": 41)"));  // cut off: perhaps 410
}

TEST(FrameReader, ReadsFramesAsTheyComeAndDrainsOversizeOnes) {
    QByteArray stream = encode_frame(false, "{\"id\":1}") + encode_frame(true, QByteArray(100, 'b')) +
                        encode_frame(true, QByteArray(300000, 'x')) + encode_frame(false, "{\"id\":2}");
    // The oversize frame's first bytes are kept, so that its record can be named.
    stream.replace(int(stream.indexOf(QByteArray(300000, 'x'))), 8, "{\"id\":9,");
    QBuffer dev;
    dev.open(QIODevice::ReadWrite);
    // With a limit of 1000 the 100-byte frame passes and the 300000-byte one is drained. The first
    // 4093-byte chunk holds two whole frames (17 and 109 bytes) and the start of the third, so
    // frames are taken until none is left.
    FrameReader reader(1000);
    QList<WireFrame> frames;
    // Arriving a few bytes at a time, as a pipe delivers it.
    for (int at = 0; at < stream.size(); at += 4093) {
        // The buffer has one position for reading and writing: the read position is saved, the
        // chunk added at the end, and the position put back before the reader goes on.
        const qint64 pos = dev.pos();
        dev.seek(dev.size());
        dev.write(stream.mid(at, 4093));
        dev.seek(pos);
        while (auto f = reader.take_frame(dev)) frames << *f;
    }
    ASSERT_EQ(frames.size(), 4);
    EXPECT_EQ(frames[0].payload, "{\"id\":1}");
    EXPECT_TRUE(frames[1].binary);
    EXPECT_EQ(frames[1].payload.size(), 100);
    EXPECT_TRUE(frames[2].oversize);
    EXPECT_EQ(frames[2].length, 300000u);
    EXPECT_LE(frames[2].payload.size(), 256);
    EXPECT_EQ(leading_id(frames[2].payload), 9);
    EXPECT_EQ(frames[3].payload, "{\"id\":2}");

    QBuffer bad;
    // One kind byte and 8 length bytes make a whole head; with fewer the reader would wait for
    // more and not throw.
    bad.setData(QByteArray("X") + QByteArray(8, '\0'));
    bad.open(QIODevice::ReadOnly);
    FrameReader r2(10);
    EXPECT_THROW(r2.take_frame(bad), std::runtime_error);
}
