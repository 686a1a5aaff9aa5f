// The web remote's sealed link on the desktop: a browser's clear hello, then
// sealed messages in any order, repeated, altered or made up. A hello is
// taken only in its one spelling; a message opens only if the page sealed it,
// only once, and only in the order it was sealed.

#include "desktop/web_remote/web_remote_seal.h"
#include "fuzz_check.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (sodium_init() < 0)
        return 0;
    using namespace tw::webseal;
    FuzzedDataProvider provider(data, size);

    const std::string helloBytes = provider.ConsumeRandomLengthString(200);
    const QByteArray hello(helloBytes.data(), qsizetype(helloBytes.size()));
    if (const auto nonce = parseHello(hello)) {
        FUZZ_CHECK(nonce->size() >= minHelloNonceBytes && nonce->size() <= maxHelloNonceBytes);
        FUZZ_CHECK(helloText(*nonce) == hello);
    }

    const QByteArray key = deriveKey("code", QByteArray(32, 'p'), QByteArray(32, 'd'));
    Stream page(key, Direction::fromPage);
    Stream desktop(key, Direction::fromPage);
    std::vector<QByteArray> sealedByPage;
    std::vector<QByteArray> plains;
    quint64 opened = 0;
    while (provider.remaining_bytes() > 0) {
        QByteArray box;
        bool genuineNext = false;
        switch (provider.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: { // the page seals its next message
            const std::string text = provider.ConsumeRandomLengthString(64);
            plains.emplace_back(text.data(), qsizetype(text.size()));
            sealedByPage.push_back(page.seal(plains.back()));
            box = sealedByPage.back();
            genuineNext = sealedByPage.size() == opened + 1;
            break;
        }
        case 1: // an earlier one again
            if (sealedByPage.empty())
                continue;
            box = sealedByPage[provider.ConsumeIntegralInRange<size_t>(0, sealedByPage.size() - 1)];
            genuineNext = false;
            break;
        case 2: { // one altered
            if (sealedByPage.empty())
                continue;
            box = sealedByPage.back();
            const size_t bit = provider.ConsumeIntegralInRange<size_t>(0, size_t(box.size()) * 8 - 1);
            box[qsizetype(bit / 8)] = char(box[qsizetype(bit / 8)] ^ (1 << (bit % 8)));
            break;
        }
        default: { // bytes from nowhere
            const std::string bytes = provider.ConsumeRandomLengthString(100);
            box = QByteArray(bytes.data(), qsizetype(bytes.size()));
        }
        }
        const quint64 before = desktop.counter();
        const std::optional<QByteArray> plain = desktop.open(box);
        if (plain) {
            // Only the page's message at exactly the next position opens.
            FUZZ_CHECK(before < sealedByPage.size());
            FUZZ_CHECK(box == sealedByPage[size_t(before)]);
            FUZZ_CHECK(*plain == plains[size_t(before)]);
            FUZZ_CHECK(desktop.counter() == before + 1);
            ++opened;
        } else {
            FUZZ_CHECK(desktop.counter() == before);
            FUZZ_CHECK(!genuineNext || box != sealedByPage[size_t(before)]);
        }
    }
    return 0;
}
