#include "security/sealed_datagram.h"

#include "security/sodium_init.h"

#include <sodium.h>
#include <cstring>

namespace tw::sealed {

namespace {
static_assert(tagBytes == crypto_aead_chacha20poly1305_IETF_ABYTES);
static_assert(keyBytes == crypto_aead_chacha20poly1305_IETF_KEYBYTES);

void putCounter(unsigned char *out, quint64 counter)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(counter & 0xff);
        counter >>= 8;
    }
}

quint64 readCounter(const unsigned char *in)
{
    quint64 counter = 0;
    for (int i = 0; i < 8; ++i)
        counter = (counter << 8) | in[i];
    return counter;
}

void nonceFor(const unsigned char *counterBytes, unsigned char *nonce)
{
    std::memset(nonce, 0, crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
    std::memcpy(nonce + 4, counterBytes, 8);
}
} // namespace

QByteArray newSessionKey()
{
    ensureSodium();
    QByteArray key(keyBytes, Qt::Uninitialized);
    crypto_aead_chacha20poly1305_ietf_keygen(reinterpret_cast<unsigned char *>(key.data()));
    return key;
}

const char *openResultName(OpenResult result)
{
    switch (result) {
    case OpenResult::opened: return "opened";
    case OpenResult::notSealed: return "not sealed";
    case OpenResult::forged: return "does not open";
    case OpenResult::replayed: return "replayed";
    }
    return "";
}

Sealer::Sealer(const QByteArray &key) : m_key(key)
{
    ensureSodium();
}

QByteArray Sealer::seal(QByteArrayView plain)
{
    if (!isValid() || m_counter == UINT64_MAX)
        return {};
    ++m_counter;
    QByteArray out(headerBytes + plain.size() + tagBytes, Qt::Uninitialized);
    auto *bytes = reinterpret_cast<unsigned char *>(out.data());
    bytes[0] = static_cast<unsigned char>(marker);
    putCounter(bytes + 1, m_counter);
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    nonceFor(bytes + 1, nonce);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(bytes + headerBytes, &written,
                                              reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
                                              bytes, headerBytes, nullptr, nonce,
                                              reinterpret_cast<const unsigned char *>(m_key.constData()));
    return out;
}

Opener::Opener(const QByteArray &key) : m_key(key)
{
    ensureSodium();
}

bool Opener::seen(quint64 counter) const
{
    if (counter > m_newest)
        return false;
    const quint64 behind = m_newest - counter;
    return behind >= quint64(replayWindow) || m_window.test(size_t(behind));
}

void Opener::remember(quint64 counter)
{
    if (counter > m_newest) {
        const quint64 ahead = counter - m_newest;
        m_window = ahead >= quint64(replayWindow) ? std::bitset<replayWindow>() : m_window << size_t(ahead);
        m_window.set(0);
        m_newest = counter;
    } else {
        m_window.set(size_t(m_newest - counter));
    }
}

OpenResult Opener::open(QByteArrayView datagram, QByteArray *plain)
{
    if (!isValid() || datagram.size() < headerBytes + tagBytes || datagram[0] != marker)
        return OpenResult::notSealed;
    const auto *bytes = reinterpret_cast<const unsigned char *>(datagram.data());
    const quint64 counter = readCounter(bytes + 1);
    // Counter 0 is never sent; a replay is refused before any work.
    if (counter == 0 || seen(counter))
        return counter == 0 ? OpenResult::forged : OpenResult::replayed;
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    nonceFor(bytes + 1, nonce);
    QByteArray out(datagram.size() - headerBytes - tagBytes, Qt::Uninitialized);
    unsigned long long size = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char *>(out.data()), &size, nullptr,
                                                  bytes + headerBytes, datagram.size() - headerBytes, bytes,
                                                  headerBytes, nonce,
                                                  reinterpret_cast<const unsigned char *>(m_key.constData()))
        != 0)
        return OpenResult::forged;
    remember(counter);
    out.truncate(qsizetype(size));
    if (plain)
        *plain = std::move(out);
    return OpenResult::opened;
}

} // namespace tw::sealed
