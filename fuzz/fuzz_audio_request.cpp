// Both ends of the sound stream's HTTP: the desktop collecting and
// classifying a request, the phone collecting the response header and the
// first PCM bytes behind it.

#include "fuzz_check.h"
#include "fuzz_split.h"
#include "protocol/audio_protocol.h"

using namespace tw::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    tw::fuzz::Splitter splitter(data, size);
    const QList<QByteArray> pieces = splitter.split(bytes);

    // Desktop: the request grows until it is complete or too long.
    QByteArray request;
    for (const QByteArray &piece : pieces) {
        request += piece;
        const RequestClassification c = classifyRequest(request);
        if (c.kind == RequestKind::incomplete) {
            FUZZ_CHECK(!request.contains("\r\n\r\n"));
            if (request.size() > maxRequestHeaderBytes)
                break;
            continue;
        }
        FUZZ_CHECK(!c.firstLine.contains(QLatin1String("\r\n")));
        FUZZ_CHECK((c.kind == RequestKind::status) == c.firstLine.contains(QLatin1String("/status")));
        break;
    }

    // Phone: the body is the same whether read whole or in pieces. The
    // header is read from everything collected up to the read that
    // completes it, body bytes of that read included (the reading rule).
    StreamHeaderReader whole;
    const bool wholeDone = whole.feed(bytes);
    StreamHeaderReader split;
    QByteArray body;
    bool done = false;
    qsizetype collected = 0;
    for (const QByteArray &piece : pieces) {
        if (!done)
            collected += piece.size();
        done = split.feed(piece);
        if (done)
            body += split.takeBody();
    }
    FUZZ_CHECK(done == wholeDone);
    if (done) {
        const QByteArray wholeBody = whole.takeBody();
        FUZZ_CHECK(body == wholeBody);
        FUZZ_CHECK(bytes.endsWith(wholeBody));
        const StreamHeader expected = parseStreamHeader(QString::fromLatin1(bytes.left(collected)));
        const StreamHeader &b = split.header();
        FUZZ_CHECK(expected.sampleRate == b.sampleRate && expected.channels == b.channels
                   && expected.profile == b.profile && expected.lowLatency == b.lowLatency);
    }
    return 0;
}
