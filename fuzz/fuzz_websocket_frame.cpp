// The web remote's WebSocket frame reader, fed what a browser (or anyone on
// the network) sends after the upgrade: the same events whether the bytes
// come whole or in pieces, never more held than one capped frame and one
// capped message, nothing after an error or a close, and every message
// within the cap (text always valid UTF-8).

#include "fuzz_check.h"
#include "fuzz_split.h"
#include "core/utf8.h"
#include "protocol/websocket_frame.h"

using tw::websocket::FrameReader;

namespace {

struct Seen {
    FrameReader::Kind kind;
    QByteArray payload;
    quint16 code;
};

QList<Seen> run(const QList<QByteArray> &pieces, qsizetype max)
{
    FrameReader reader(max);
    QList<Seen> seen;
    bool ended = false;
    for (const QByteArray &piece : pieces) {
        reader.feed(piece);
        // One unfinished message and one unfinished frame (a control frame may
        // be longer than a tiny cap), besides the piece just fed.
        FUZZ_CHECK(reader.buffered() <= max + std::max<qsizetype>(max, 125) + 14 + piece.size());
        for (auto e = reader.next(); e.kind != FrameReader::Kind::none; e = reader.next()) {
            FUZZ_CHECK(!ended);
            using K = FrameReader::Kind;
            if (e.kind == K::text || e.kind == K::binary)
                FUZZ_CHECK(e.payload.size() <= max);
            if (e.kind == K::text)
                FUZZ_CHECK(tw::utf8ErrorOffset(e.payload) < 0);
            if (e.kind == K::ping || e.kind == K::pong)
                FUZZ_CHECK(e.payload.size() <= 125);
            if (e.kind == K::error)
                FUZZ_CHECK(e.code == 1002 || e.code == 1007 || e.code == 1009);
            if (e.kind == K::error || e.kind == K::close) {
                ended = true;
                FUZZ_CHECK(reader.failed());
            }
            seen.append({e.kind, e.payload, e.code});
        }
        if (ended)
            FUZZ_CHECK(reader.buffered() == 0);
    }
    return seen;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    tw::fuzz::Splitter splitter(data, size);
    // Mostly the web remote's cap; sometimes a tiny one so the cap is reached.
    const qsizetype max = splitter.next() % 4 == 0 ? qsizetype(splitter.next() % 200) : 2048;
    const QList<Seen> whole = run({bytes}, max);
    const QList<Seen> pieces = run(splitter.split(bytes), max);
    FUZZ_CHECK(whole.size() == pieces.size());
    for (qsizetype i = 0; i < whole.size(); ++i) {
        FUZZ_CHECK(whole[i].kind == pieces[i].kind);
        FUZZ_CHECK(whole[i].payload == pieces[i].payload);
        FUZZ_CHECK(whole[i].code == pieces[i].code);
    }
    return 0;
}
