// WebSocket framing as the web remote's server reads it: masked browser
// frames become messages whether the bytes come whole or one at a time, and
// every frame a server must refuse gives the close code that says why,
// without holding more than the message cap.
#include "protocol/websocket_frame.h"

#include <QtTest>

using namespace tw::websocket;
using Kind = FrameReader::Kind;

namespace {

// One fixed masking key for every browser-style frame built here, so masked frames differ from the
// unmasked server frames only by the mask bit and key.
constexpr quint32 kMask = 0x37fa213d;
// Message cap given to every reader: the "exactly the cap" row must be accepted and the "too big"
// row, one byte over, refused.
constexpr qsizetype kMax = 2048;

// Builds a frame as a browser would send it, masked with kMask; pass fin false to make a non-final
// fragment.
QByteArray masked(Opcode op, QByteArrayView payload, bool fin = true)
{
    return encodeFrame(op, payload, fin, kMask);
}

// "kind:payload" or "kind:code" per event, fed in pieces of the given size.
QStringList readAll(const QByteArray &bytes, qsizetype piece)
{
    // A fresh reader per call, so no state from an earlier pattern of feeding carries over.
    FrameReader reader(kMax);
    QStringList out;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        // The last piece is cut short: 13 bytes fed in pieces of 5 arrive as 5, 5 and 3.
        reader.feed(QByteArrayView(bytes).sliced(at, std::min(piece, bytes.size() - at)));
        // Drains every event the bytes so far complete, because one feed may finish several frames
        // or none.
        for (auto e = reader.next(); e.kind != Kind::none; e = reader.next()) {
            switch (e.kind) {
            case Kind::text: out << QStringLiteral("text:") + QString::fromUtf8(e.payload); break;
            case Kind::binary: out << QStringLiteral("binary:%1").arg(e.payload.size()); break;
            case Kind::ping: out << QStringLiteral("ping:") + QString::fromUtf8(e.payload); break;
            case Kind::pong: out << QStringLiteral("pong:") + QString::fromUtf8(e.payload); break;
            // A close event keeps both its code and its reason text; an error keeps only its code.
            case Kind::close: out << QStringLiteral("close:%1:").arg(e.code) + QString::fromUtf8(e.payload); break;
            case Kind::error: out << QStringLiteral("error:%1").arg(e.code); break;
            case Kind::none: break;
            }
        }
        // Never more than one capped frame and one capped message.
        if (reader.buffered() > 2 * (kMax + 14) + piece)
            return {QStringLiteral("held %1 bytes").arg(reader.buffered())};
    }
    // The bound above allows two full frames, each a capped payload plus the 14-byte largest
    // header (2 bytes, an 8-byte length and a 4-byte mask), plus one piece; with kMax 2048 and
    // pieces of 5 that is 4129 bytes.
    return out;
}

// Hand-built first two header bytes plus any following bytes, for malformed headers that
// encodeFrame would never produce.
QByteArray rawHeader(quint8 b0, quint8 b1, QByteArrayView rest = {})
{
    QByteArray h;
    h.append(char(b0));
    h.append(char(b1));
    h.append(rest.data(), rest.size());
    return h;
}

} // namespace

// Each slot is run by QTEST_MAIN; the *_data slots supply rows for the slot of the same name.
class TestWebSocketFrame : public QObject {
    Q_OBJECT
private slots:
    void acceptKeyMatchesTheStandardsExample();
    void clientKeys_data();
    void clientKeys();
    void serverFramesAreUnmaskedWithShortestLength_data();
    void serverFramesAreUnmaskedWithShortestLength();
    void frames_data();
    void frames();
    void oversizedMessageRefusedBeforeItsPayload();
    void nothingIsReadAfterAnError();
    void closePayloadNeverSplitsACharacter();
};

void TestWebSocketFrame::acceptKeyMatchesTheStandardsExample()
{
    // Checks the accept value computed from a client key against a fixed expected answer.
    QCOMPARE(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
}

void TestWebSocketFrame::clientKeys_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("valid");
    QTest::newRow("sixteen bytes") << QByteArray("dGhlIHNhbXBsZSBub25jZQ==") << true;
    QTest::newRow("empty") << QByteArray() << false;
    // A valid base64 string that decodes to 15 bytes, so decoding alone is not enough; the decoded
    // length must be exactly 16.
    QTest::newRow("fifteen bytes") << QByteArray(15, 'a').toBase64() << false;
    QTest::newRow("seventeen bytes") << QByteArray(17, 'a').toBase64() << false;
    QTest::newRow("not base64") << QByteArray("dGhlIHNhbXBsZSBub25j!Q==") << false;
}

void TestWebSocketFrame::clientKeys()
{
    QFETCH(QByteArray, key);
    QFETCH(bool, valid);
    QCOMPARE(isValidClientKey(key), valid);
}

void TestWebSocketFrame::serverFramesAreUnmaskedWithShortestLength_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("header");
    QTest::newRow("empty") << 0 << 2;
    QTest::newRow("125") << 125 << 2;
    QTest::newRow("126") << 126 << 4;
    QTest::newRow("65535") << 65535 << 4;
    // Sizes sit on both sides of each length form: up to 125 fits in the 2-byte header, 126 to
    // 65535 adds a 16-bit length (4 bytes), and above that a 64-bit length (10 bytes).
    QTest::newRow("65536") << 65536 << 10;
}

void TestWebSocketFrame::serverFramesAreUnmaskedWithShortestLength()
{
    QFETCH(int, size);
    QFETCH(int, header);
    const QByteArray payload(size, 'x');
    const QByteArray frame = encodeFrame(Opcode::text, payload);
    QCOMPARE(frame.size(), size + header);
    // 0x81 is the final bit with the text opcode; the next check requires the mask bit to be
    // clear, as server frames are sent unmasked.
    QCOMPARE(quint8(frame[0]), quint8(0x81));
    QCOMPARE(quint8(frame[1]) & 0x80, 0);
    // Only 0, 125 and 126 are within kMax, so only those rows also read back a masked copy, fed in
    // 7-byte pieces.
    QVERIFY(frame.endsWith(payload));
    // The same frame from a browser (masked) reads back as the message when it fits.
    if (size <= kMax)
        QCOMPARE(readAll(masked(Opcode::text, payload), 7), QStringList{QStringLiteral("text:") + QString(payload)});
}

void TestWebSocketFrame::frames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("events");
    // An unmasked server-style frame, reused to show that the reader refuses it even after a good
    // frame.
    const QByteArray unmaskedCode = encodeFrame(Opcode::text, "AAAAAAAAAAAAAAAAAAAAAA");

    QTest::newRow("text") << masked(Opcode::text, "s 0 10 10") << QStringList{"text:s 0 10 10"};
    QTest::newRow("empty text") << masked(Opcode::text, "") << QStringList{"text:"};
    QTest::newRow("unicode") << masked(Opcode::text, "t h\xc3\xa9") << QStringList{QStringLiteral("text:t h\u00e9")};
    QTest::newRow("binary") << masked(Opcode::binary, "abc") << QStringList{"binary:3"};
    QTest::newRow("ping pong") << masked(Opcode::ping, "p1") + masked(Opcode::pong, "p2")
                               << QStringList{"ping:p1", "pong:p2"};
    // Control frames may come between fragments: the ping is reported first, and the text only
    // once its final continuation arrives.
    QTest::newRow("fragments with a ping between")
        << masked(Opcode::text, "ab", false) + masked(Opcode::ping, "x") + masked(Opcode::continuation, "cd", false)
               + masked(Opcode::continuation, "ef")
        << QStringList{"ping:x", "text:abcdef"};
    // UTF-8 is checked on the whole message, so a character split over two fragments is accepted.
    QTest::newRow("utf-8 split across fragments")
        << masked(Opcode::text, "\xc3", false) + masked(Opcode::continuation, "\xa9")
        << QStringList{QStringLiteral("text:\u00e9")};
    // Nothing after a close is read, so the trailing text frame gives no event.
    QTest::newRow("close with reason") << masked(Opcode::close, closePayload(1000, "bye")) + masked(Opcode::text, "x")
                                       << QStringList{"close:1000:bye"};
    // An empty close reports 1005, yet a peer that sends 1005 itself is refused with 1002 below.
    QTest::newRow("close without code") << masked(Opcode::close, "") << QStringList{"close:1005:"};
    QTest::newRow("nothing after a close without code") << masked(Opcode::close, "") + masked(Opcode::text, "x")
                                                       << QStringList{"close:1005:"};
    QTest::newRow("close of one byte") << masked(Opcode::close, "\x03") << QStringList{"error:1002"};
    QTest::newRow("close code 1005 sent") << masked(Opcode::close, closePayload(1005)) << QStringList{"error:1002"};
    QTest::newRow("close code 999") << masked(Opcode::close, closePayload(999)) << QStringList{"error:1002"};
    QTest::newRow("close reason not utf-8") << masked(Opcode::close, closePayload(1000) + "\xff")
                                            << QStringList{"error:1007"};
    QTest::newRow("unmasked") << unmaskedCode << QStringList{"error:1002"};
    QTest::newRow("unmasked after a good one") << masked(Opcode::text, "a") + unmaskedCode
                                               << QStringList{"text:a", "error:1002"};
    QTest::newRow("unmasked ping") << encodeFrame(Opcode::ping, "") << QStringList{"error:1002"};
    // 0xC1 sets a reserved bit beside the final bit and text opcode.
    QTest::newRow("reserved bit") << rawHeader(0xC1, 0x80, "\0\0\0\0") << QStringList{"error:1002"};
    QTest::newRow("opcode 3") << rawHeader(0x83, 0x80, "\0\0\0\0") << QStringList{"error:1002"};
    QTest::newRow("opcode 11") << rawHeader(0x8B, 0x80, "\0\0\0\0") << QStringList{"error:1002"};
    QTest::newRow("fragmented ping") << masked(Opcode::ping, "x", false) << QStringList{"error:1002"};
    // A 126-byte payload is over the 125-byte limit for control frames.
    QTest::newRow("ping of 126") << masked(Opcode::ping, QByteArray(126, 'p')) << QStringList{"error:1002"};
    QTest::newRow("continuation first") << masked(Opcode::continuation, "x") << QStringList{"error:1002"};
    QTest::newRow("text inside a fragmented text")
        << masked(Opcode::text, "a", false) + masked(Opcode::text, "b") << QStringList{"error:1002"};
    // 0xFE asks for the 16-bit length form but carries only 5, which fits the short form.
    QTest::newRow("long length for a short payload")
        << rawHeader(0x81, 0xFE, QByteArray("\x00\x05", 2)) << QStringList{"error:1002"};
    // A 64-bit length with its top bit set is refused as a protocol error, not as too big.
    QTest::newRow("length with its top bit")
        << rawHeader(0x81, 0xFF, QByteArray("\x80\0\0\0\0\0\0\x01", 8)) << QStringList{"error:1002"};
    QTest::newRow("text not utf-8") << masked(Opcode::text, "a\xff") << QStringList{"error:1007"};
    QTest::newRow("too big") << masked(Opcode::text, QByteArray(kMax + 1, 'a')) << QStringList{"error:1009"};
    // The fragments total kMax + 1 bytes, so the cap applies to the whole message, not to each
    // frame.
    QTest::newRow("too big in fragments")
        << masked(Opcode::text, QByteArray(kMax, 'a'), false) + masked(Opcode::continuation, "b")
        << QStringList{"error:1009"};
    QTest::newRow("exactly the cap") << masked(Opcode::text, QByteArray(kMax, 'a'))
                                     << QStringList{QStringLiteral("text:") + QString(kMax, u'a')};
}

void TestWebSocketFrame::frames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, events);
    // Whole, one byte at a time, then in 5-byte pieces: the events must not depend on where reads
    // split the bytes.
    QCOMPARE(readAll(bytes, bytes.size()), events);
    QCOMPARE(readAll(bytes, 1), events);
    QCOMPARE(readAll(bytes, 5), events);
}

void TestWebSocketFrame::oversizedMessageRefusedBeforeItsPayload()
{
    // The header alone says a gigabyte is coming: refused at once.
    FrameReader reader(kMax);
    // 0xFF is the mask bit with the 64-bit length form; the length 0x40000000 is over the cap, so
    // the refusal comes from the header alone.
    reader.feed(rawHeader(0x81, 0xFF, QByteArray("\0\0\0\0\x40\0\0\0", 8)));
    const auto e = reader.next();
    QCOMPARE(e.kind, Kind::error);
    QCOMPARE(e.code, closeTooBig);
    // The refused header is not kept in the buffer.
    QCOMPARE(reader.buffered(), 0);
}

void TestWebSocketFrame::nothingIsReadAfterAnError()
{
    FrameReader reader(kMax);
    reader.feed(encodeFrame(Opcode::text, "unmasked"));
    QCOMPARE(reader.next().kind, Kind::error);
    QVERIFY(reader.failed());
    // Once failed, the reader drops what it is fed instead of parsing it, so even a good frame
    // gives no event.
    reader.feed(masked(Opcode::text, "later"));
    QCOMPARE(reader.next().kind, Kind::none);
    QCOMPARE(reader.buffered(), 0);
}

void TestWebSocketFrame::closePayloadNeverSplitsACharacter()
{
    // 100 two-byte characters, well over the 125-byte control payload limit.
    const QByteArray reason = QString(100, QChar(0x00e9)).toUtf8(); // 200 bytes
    const QByteArray payload = closePayload(4001, reason);
    QVERIFY(payload.size() <= 125);
    QCOMPARE(quint8(payload[0]) << 8 | quint8(payload[1]), 4001);
    // After the 2-byte code at most 123 bytes remain, an odd count, so cutting at exactly 125
    // would split a character; an even total shows the reason was cut between characters.
    QCOMPARE(payload.size() % 2, 0); // the code, then whole two-byte characters
    QVERIFY(QString::fromUtf8(payload.mid(2)).count(QChar(0x00e9)) == (payload.size() - 2) / 2);
}

QTEST_MAIN(TestWebSocketFrame)
#include "tst_websocket_frame.moc"
