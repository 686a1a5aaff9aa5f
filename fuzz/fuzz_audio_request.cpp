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

    // Phone: the same header and body whether read whole or in pieces.
    StreamHeaderReader whole;
    const bool wholeDone = whole.feed(bytes);
    StreamHeaderReader split;
    QByteArray body;
    bool done = false;
    for (const QByteArray &piece : pieces) {
        done = split.feed(piece);
        if (done)
            body += split.takeBody();
    }
    FUZZ_CHECK(done == wholeDone);
    if (done) {
        const QByteArray wholeBody = whole.takeBody();
        FUZZ_CHECK(body == wholeBody);
        const StreamHeader &a = whole.header();
        const StreamHeader &b = split.header();
        FUZZ_CHECK(a.sampleRate == b.sampleRate && a.channels == b.channels && a.profile == b.profile
                   && a.lowLatency == b.lowLatency);
        FUZZ_CHECK(bytes.endsWith(wholeBody));
    }
    return 0;
}
