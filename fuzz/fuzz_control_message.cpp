// The desktop's control connection: each read is one chunk, classified on
// its own ("TW_HELLO:…", "TW_BYE", anything else, not text).

#include "core/utf8.h"
#include "fuzz_check.h"
#include "protocol/control_message.h"
#include "protocol/input_protocol.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider provider(data, size);
    while (provider.remaining_bytes() > 0) {
        const size_t length = provider.ConsumeIntegralInRange<size_t>(1, 4096);
        const std::string bytes = provider.ConsumeBytesAsString(length);
        const QByteArray chunk(bytes.data(), qsizetype(bytes.size()));
        const tw::control::Message message = tw::control::readMessage(chunk);
        // The log line stays short whatever arrives.
        FUZZ_CHECK(message.logged.size() <= tw::control::loggedChunkChars + 40);
        const auto text = tw::decodeUtf8Strict(chunk);
        FUZZ_CHECK((message.kind == tw::control::MessageKind::notText) == !text.has_value());
        if (message.kind == tw::control::MessageKind::hello)
            FUZZ_CHECK(text->trimmed().startsWith(tw::control::hello));
        if (message.kind == tw::control::MessageKind::bye)
            FUZZ_CHECK(text->trimmed() == tw::control::bye);
    }
    return 0;
}
