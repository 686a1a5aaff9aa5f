// The encrypted control connection's reader on the desktop and the phone:
// JSON lines fed in the pieces a socket might deliver, and one line decoded
// on its own.

#include "fuzz_check.h"
#include "fuzz_split.h"
#include "protocol/secure_control.h"

namespace {
// What the message says, in the one form encode() gives it.
QByteArray canonical(const tw::secure::Message &message)
{
    return tw::secure::encode(message);
}

void checkRoundTrip(const tw::secure::Message &message)
{
    const QByteArray line = canonical(message);
    FUZZ_CHECK(line.endsWith('\n'));
    FUZZ_CHECK(line.count('\n') == 1);
    QString error;
    const auto again = tw::secure::decodeLine(line.chopped(1), &error);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(canonical(*again) == line);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    // One line on its own.
    QString error;
    if (const auto message = tw::secure::decodeLine(bytes, &error))
        checkRoundTrip(*message);
    else
        FUZZ_CHECK(!error.isEmpty());

    // The stream, in pieces: it never holds more than a line's worth while
    // it waits, and once failed it stays failed.
    tw::fuzz::Splitter splitter(data, size);
    tw::secure::LineReader reader;
    bool failed = false;
    for (const QByteArray &piece : splitter.split(bytes, 512)) {
        reader.feed(piece);
        for (;;) {
            tw::secure::Message message;
            QString why;
            const auto status = reader.next(&message, &why);
            if (status == tw::secure::LineReader::Status::needMore) {
                FUZZ_CHECK(!failed);
                FUZZ_CHECK(reader.buffered() <= tw::secure::maxLineBytes);
                break;
            }
            if (status == tw::secure::LineReader::Status::error) {
                FUZZ_CHECK(!why.isEmpty());
                failed = true;
                break;
            }
            FUZZ_CHECK(!failed);
            checkRoundTrip(message);
        }
        if (failed)
            break;
    }
    return 0;
}
