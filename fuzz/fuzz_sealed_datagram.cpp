// The desktop's opener of sealed input datagrams, fed what a network could
// send: arbitrary bytes, and datagrams sealed under the session key in any
// order, repeated or altered. Nothing that was not sealed under the key ever
// opens; every counter opens at most once; what opens is what was sealed.

#include "fuzz_check.h"
#include "security/sealed_datagram.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <cstring>
#include <map>
#include <set>

namespace {
const QByteArray kKey(32, '\x5a');

// Sealed as the phone would at this counter (the Sealer counts by itself).
QByteArray sealAt(quint64 counter, const QByteArray &plain)
{
    QByteArray out(tw::sealed::headerBytes + plain.size() + tw::sealed::tagBytes, '\0');
    auto *b = reinterpret_cast<unsigned char *>(out.data());
    b[0] = static_cast<unsigned char>(tw::sealed::marker);
    for (int i = 0; i < 8; ++i)
        b[1 + i] = static_cast<unsigned char>(counter >> (8 * (7 - i)));
    unsigned char nonce[12] = {};
    std::memcpy(nonce + 4, b + 1, 8);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(b + tw::sealed::headerBytes, &written,
                                              reinterpret_cast<const unsigned char *>(plain.constData()),
                                              plain.size(), b, tw::sealed::headerBytes, nullptr, nonce,
                                              reinterpret_cast<const unsigned char *>(kKey.constData()));
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (sodium_init() < 0)
        return 0;
    FuzzedDataProvider provider(data, size);
    tw::sealed::Opener opener(kKey);
    std::set<quint64> opened;
    std::map<quint64, QByteArray> sent;
    while (provider.remaining_bytes() > 0) {
        const int kind = provider.ConsumeIntegralInRange<int>(0, 2);
        QByteArray datagram;
        QByteArray plain;
        quint64 counter = 0;
        bool genuine = false;
        if (kind == 0) {
            // Bytes from nowhere.
            const std::string bytes = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<size_t>(0, 200));
            datagram = QByteArray(bytes.data(), qsizetype(bytes.size()));
        } else {
            counter = provider.ConsumeBool() ? provider.ConsumeIntegral<quint64>()
                                             : provider.ConsumeIntegralInRange<quint64>(0, 600);
            const std::string text = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<size_t>(0, 64));
            plain = QByteArray(text.data(), qsizetype(text.size()));
            // A counter is sealed once by the phone; a second one with the
            // same counter would be a nonce reuse the phone never makes.
            if (auto it = sent.find(counter); it != sent.end())
                plain = it->second;
            sent[counter] = plain;
            datagram = sealAt(counter, plain);
            genuine = counter != 0;
            if (kind == 2 && !datagram.isEmpty()) {
                // One bit flipped somewhere.
                const size_t at = provider.ConsumeIntegralInRange<size_t>(0, size_t(datagram.size()) * 8 - 1);
                datagram[qsizetype(at / 8)] = char(datagram[qsizetype(at / 8)] ^ (1 << (at % 8)));
                genuine = false;
            }
        }
        QByteArray out;
        const tw::sealed::OpenResult result = opener.open(datagram, &out);
        if (result == tw::sealed::OpenResult::opened) {
            FUZZ_CHECK(genuine);
            FUZZ_CHECK(out == plain);
            FUZZ_CHECK(opened.insert(counter).second);
        }
    }
    return 0;
}
