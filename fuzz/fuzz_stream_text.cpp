// A command's output decoded as it arrives: a character split between
// pieces comes out whole, and the text does not depend on where the pieces
// were cut.

#include "core/utf8.h"
#include "fuzz_check.h"
#include "fuzz_split.h"
#include "protocol/transfer.h"
#include "protocol/transfer_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    tw::fuzz::Splitter splitter(data, size);
    tw::transfer::StreamTextDecoder decoder;
    QString text;
    for (const QByteArray &piece : splitter.split(bytes, 16)) {
        text += decoder.add(piece);
        FUZZ_CHECK(decoder.pending() <= 3);
    }
    text += decoder.finish();
    FUZZ_CHECK(decoder.pending() == 0);
    FUZZ_CHECK(text == tw::decodeUtf8(bytes));
    // Well-formed input comes back byte for byte.
    if (tw::utf8ErrorOffset(bytes) < 0)
        FUZZ_CHECK(text.toUtf8() == bytes);
    return 0;
}
