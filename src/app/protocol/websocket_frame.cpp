/*
 * Implements the server side of WebSocket framing: the handshake key check and accept value, frame
 * and close-payload encoding, and a streaming FrameReader. The reader keeps received bytes in
 * m_buffer with a read position m_pos, and a data message being assembled from fragments in
 * m_message, with its opcode in m_messageOpcode. feed() only appends bytes; next() parses whole
 * frames from m_pos and returns one Event at a time, or Kind::none when a frame is still
 * incomplete. Once end() or fail() has run, m_failed makes both calls do nothing, so a caller
 * feeds bytes and then calls next() until it returns Kind::none.
 */
#include "protocol/websocket_frame.h"

#include "core/utf8.h"

#include <QCryptographicHash>

namespace tw::websocket {

namespace {

constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr qsizetype kMaxControlPayload = 125;

// In the Opcode enum, every value of 0x8 and above is a control frame (close, ping, pong).
bool isControl(Opcode op)
{
    return static_cast<quint8>(op) >= 0x8;
}

bool isKnown(quint8 op)
{
    // Only continuation, text, binary, close, ping and pong pass; 0x3–0x7 and 0xB–0xF make next()
    // fail with a protocol error.
    return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

// Codes a peer may send in a close frame; 1005, 1006 and 1015 are only ever
// reported locally.
bool isSendableCloseCode(quint16 code)
{
    // 1004 lies between the first two ranges and is refused too; 3000–4999 are the codes left to
    // libraries and applications.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

} // namespace

QByteArray acceptKey(QByteArrayView clientKey)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(clientKey);
    // sizeof counts the string's terminating NUL, so one is subtracted to keep it out of the hash.
    hash.addData(QByteArrayView(kGuid, sizeof(kGuid) - 1));
    return hash.result().toBase64();
}

bool isValidClientKey(QByteArrayView clientKey)
{
    // Sixteen bytes always encode to 24 base64 characters (with two '=' of padding), so any other
    // length is refused before decoding.
    if (clientKey.size() != 24)
        return false;
    // AbortOnBase64DecodingErrors makes a stray character fail the decode instead of being
    // skipped.
    const auto decoded = QByteArray::fromBase64Encoding(clientKey.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok && decoded.decoded.size() == 16;
}

QByteArray encodeFrame(Opcode opcode, QByteArrayView payload, bool fin, std::optional<quint32> maskKey)
{
    QByteArray out;
    // 14 is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask key.
    out.reserve(payload.size() + 14);
    out.append(char((fin ? 0x80 : 0x00) | static_cast<quint8>(opcode)));
    const quint8 maskBit = maskKey ? 0x80 : 0x00;
    const quint64 n = quint64(payload.size());
    // Lengths up to 125 fit in the 7-bit field; longer ones use the marker 126 plus 16 bits, or
    // 127 plus 64 bits, big-endian. For example, a 300-byte payload gives 126, 0x01, 0x2C.
    if (n <= 125) {
        out.append(char(maskBit | n));
    } else if (n <= 0xFFFF) {
        out.append(char(maskBit | 126));
        out.append(char(n >> 8));
        out.append(char(n & 0xFF));
    } else {
        out.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.append(char((n >> shift) & 0xFF));
    }
    if (!maskKey) {
        out.append(payload.data(), payload.size());
        return out;
    }
    // The key goes on the wire most significant byte first, and payload byte i is XORed with key[i
    // & 3], which is key[i % 4] for these non-negative indexes.
    const quint8 key[4] = {quint8(*maskKey >> 24), quint8(*maskKey >> 16), quint8(*maskKey >> 8), quint8(*maskKey)};
    out.append(reinterpret_cast<const char *>(key), 4);
    const qsizetype start = out.size();
    out.append(payload.data(), payload.size());
    char *p = out.data() + start;
    for (qsizetype i = 0; i < payload.size(); ++i)
        p[i] = char(quint8(p[i]) ^ key[i & 3]);
    return out;
}

QByteArray closePayload(quint16 code, QByteArrayView reason)
{
    QByteArray out;
    out.append(char(code >> 8));
    out.append(char(code & 0xFF));
    // Keeps at most 123 bytes of reason, so the 2-byte code plus the reason fits the 125-byte
    // control-frame limit.
    QByteArrayView r = reason.first(std::min<qsizetype>(reason.size(), kMaxControlPayload - 2));
    // Never cut a character in two.
    r = r.first(r.size() - utf8IncompleteTail(r));
    out.append(r.data(), r.size());
    return out;
}

// m_max bounds the total payload of one data message, all its fragments together; control frames
// are bounded separately at 125.
FrameReader::FrameReader(qsizetype maxMessageBytes) : m_max(maxMessageBytes) {}

void FrameReader::feed(QByteArrayView bytes)
{
    // After a failure, incoming bytes are dropped, so buffered() stays at zero.
    if (m_failed)
        return;
    // The consumed prefix is removed only once it is at least half the buffer, so bytes are moved
    // in one go rather than after every frame; for example, with 100 bytes held and m_pos at 60,
    // the first 60 are removed.
    if (m_pos > 0 && m_pos >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_pos);
        m_pos = 0;
    }
    m_buffer.append(bytes.data(), bytes.size());
}

void FrameReader::end()
{
    // Nothing may follow a close (or an error): later bytes are dropped.
    m_failed = true;
    m_buffer.clear();
    m_pos = 0;
    m_message.clear();
}

FrameReader::Event FrameReader::fail(quint16 code, const QString &why)
{
    // The reader is put into its failed state before the event is returned, so the error is the
    // last event; every later next() returns Kind::none.
    end();
    Event e;
    e.kind = Kind::error;
    e.code = code;
    e.error = why;
    return e;
}

FrameReader::Event FrameReader::next()
{
    // Loops so that a non-final data fragment is consumed and parsing goes straight on with the
    // next frame. Each return of an empty Event leaves m_pos at the start of the unfinished frame,
    // so the next call parses it again from its first byte.
    for (;;) {
        if (m_failed)
            return {};
        const qsizetype available = m_buffer.size() - m_pos;
        if (available < 2)
            return {};
        // Recomputed on each pass because m_pos has moved past the previous frame.
        const auto *p = reinterpret_cast<const quint8 *>(m_buffer.constData()) + m_pos;
        const bool fin = p[0] & 0x80;
        const quint8 rawOpcode = p[0] & 0x0F;
        const bool masked = p[1] & 0x80;
        const quint8 len7 = p[1] & 0x7F;

        // Everything that can be judged from the first two bytes is judged before waiting for more.
        if (p[0] & 0x70)
            return fail(closeProtocolError, QStringLiteral("reserved bits set"));
        if (!isKnown(rawOpcode))
            return fail(closeProtocolError, QStringLiteral("unknown opcode %1").arg(rawOpcode));
        // A browser must mask every frame it sends, so this check applies to each frame, control
        // frames included.
        if (!masked)
            return fail(closeProtocolError, QStringLiteral("unmasked frame"));
        const auto opcode = static_cast<Opcode>(rawOpcode);
        // Control frames may arrive between the fragments of a data message; they never touch
        // m_messageOpcode or m_message.
        if (isControl(opcode)) {
            if (!fin)
                return fail(closeProtocolError, QStringLiteral("fragmented control frame"));
            if (len7 > kMaxControlPayload)
                return fail(closeProtocolError, QStringLiteral("control frame too long"));
        } else if (opcode == Opcode::continuation) {
            // Continuation is only valid while m_messageOpcode holds the text or binary opcode of
            // an unfinished message.
            if (m_messageOpcode == Opcode::continuation)
                return fail(closeProtocolError, QStringLiteral("continuation without a message"));
        } else if (m_messageOpcode != Opcode::continuation) {
            // A text or binary frame here would start a second message while the first is still
            // unfinished.
            return fail(closeProtocolError, QStringLiteral("new message inside a fragmented one"));
        }

        qsizetype header = 2;
        quint64 length = len7;
        if (len7 == 126) {
            if (available < 4)
                return {};
            // A 16-bit length must be at least 126; for example, bytes 0x00 0x7D (125) belong in
            // the 7-bit field and are refused.
            length = (quint64(p[2]) << 8) | p[3];
            if (length < 126)
                return fail(closeProtocolError, QStringLiteral("length not in its shortest form"));
            header = 4;
        } else if (len7 == 127) {
            if (available < 10)
                return {};
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | p[2 + i];
            if (length >> 63)
                return fail(closeProtocolError, QStringLiteral("length has its top bit set"));
            if (length <= 0xFFFF)
                return fail(closeProtocolError, QStringLiteral("length not in its shortest form"));
            header = 10;
        }
        // Refused before the payload arrives: nothing past the cap is ever held.
        if (!isControl(opcode) && length > quint64(m_max - m_message.size()))
            return fail(closeTooBig, QStringLiteral("message too big"));
        // Control frames skip the size cap above because len7 has already held them to 125 bytes.
        header += 4; // the mask key
        // The comparison subtracts from available rather than adding header to length, so a huge
        // 63-bit length cannot overflow the sum.
        if (available < header || quint64(available - header) < length)
            return {};

        const quint8 *key = p + header - 4;
        // The payload is unmasked in a copy; the buffered bytes are left as received.
        QByteArray payload(reinterpret_cast<const char *>(p + header), qsizetype(length));
        char *d = payload.data();
        for (qsizetype i = 0; i < payload.size(); ++i)
            d[i] = char(quint8(d[i]) ^ key[i & 3]);
        // When the frame ends exactly at the buffer's end, the buffer is emptied outright and
        // compaction in feed() is not needed.
        m_pos += header + qsizetype(length);
        if (m_pos == m_buffer.size()) {
            m_buffer.clear();
            m_pos = 0;
        }

        Event e;
        switch (opcode) {
        case Opcode::ping:
            e.kind = Kind::ping;
            e.payload = payload;
            return e;
        case Opcode::pong:
            e.kind = Kind::pong;
            e.payload = payload;
            return e;
        case Opcode::close:
            e.kind = Kind::close;
            if (payload.isEmpty()) {
                // 1005 reports that the peer gave no status code.
                e.code = 1005;
                end();
                return e;
            }
            // One byte cannot hold the two-byte code.
            if (payload.size() == 1)
                return fail(closeProtocolError, QStringLiteral("close frame of one byte"));
            e.code = quint16((quint8(payload[0]) << 8) | quint8(payload[1]));
            if (!isSendableCloseCode(e.code))
                return fail(closeProtocolError, QStringLiteral("close code %1").arg(e.code));
            e.payload = payload.mid(2);
            if (utf8ErrorOffset(e.payload) >= 0)
                return fail(closeInvalidData, QStringLiteral("close reason not UTF-8"));
            end();
            return e;
        default:
            break;
        }

        // The first frame of a message sets the message's type; continuation frames keep it.
        if (opcode != Opcode::continuation)
            m_messageOpcode = opcode;
        m_message += payload;
        if (!fin)
            continue; // a fragment: the message goes on in the next frame
        e.kind = m_messageOpcode == Opcode::text ? Kind::text : Kind::binary;
        // The message is moved out and the opcode reset to continuation, so the next text or
        // binary frame may start a new message.
        e.payload = std::exchange(m_message, {});
        m_messageOpcode = Opcode::continuation;
        // UTF-8 is checked on the whole message rather than on each fragment, because one
        // character may span two fragments.
        if (e.kind == Kind::text && utf8ErrorOffset(e.payload) >= 0)
            return fail(closeInvalidData, QStringLiteral("text not UTF-8"));
        return e;
    }
}

} // namespace tw::websocket
