/*
 * Pairing crypto with libsodium: random nonces, a commitment to a nonce, a check of a revealed
 * nonce against its commitment, and a six-digit code both sides derive from the two key ids and
 * two nonces. Each hash starts with its own domain label and takes every input through absorb.
 */
#include "security/pairing.h"

#include "security/sodium_init.h"

#include <sodium.h>

namespace tw::pairing {

namespace {
const QByteArray kCommitDomain("tarnwick pairing commitment 2");
const QByteArray kCodeDomain("tarnwick pairing code 2");

// Each part is preceded by its length, so no two inputs run together.
void absorb(crypto_generichash_state *state, QByteArrayView part)
{
    // Two-byte big-endian length; for example, a 33-byte part is preceded by 0x00 0x21.
    const unsigned char length[2] = {static_cast<unsigned char>(part.size() >> 8),
                                     static_cast<unsigned char>(part.size() & 0xff)};
    crypto_generichash_update(state, length, 2);
    crypto_generichash_update(state, reinterpret_cast<const unsigned char *>(part.data()), part.size());
}
} // namespace

QByteArray newNonce()
{
    ensureSodium();
    QByteArray nonce(nonceBytes, Qt::Uninitialized);
    randombytes_buf(nonce.data(), nonce.size());
    return nonce;
}

QByteArray commitment(QByteArrayView nonce)
{
    ensureSodium();
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, commitmentBytes);
    absorb(&state, kCommitDomain);
    absorb(&state, nonce);
    QByteArray out(commitmentBytes, Qt::Uninitialized);
    crypto_generichash_final(&state, reinterpret_cast<unsigned char *>(out.data()), out.size());
    return out;
}

bool keepsCommitment(QByteArrayView committed, QByteArrayView nonce)
{
    // Wrong sizes are refused before any hashing.
    if (committed.size() != commitmentBytes || nonce.size() != nonceBytes)
        return false;
    const QByteArray expected = commitment(nonce);
    // sodium_memcmp takes the same time wherever the bytes differ.
    return sodium_memcmp(expected.constData(), committed.data(), commitmentBytes) == 0;
}

QString code(QByteArrayView desktopKeyId, QByteArrayView phoneKeyId, QByteArrayView desktopNonce,
             QByteArrayView phoneNonce)
{
    ensureSodium();
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 16);
    absorb(&state, kCodeDomain);
    absorb(&state, desktopKeyId);
    absorb(&state, phoneKeyId);
    absorb(&state, desktopNonce);
    absorb(&state, phoneNonce);
    unsigned char digest[16];
    crypto_generichash_final(&state, digest, sizeof digest);
    // The first 8 digest bytes are read as a big-endian integer, then reduced modulo 1000000 and
    // zero-padded: 1234567042 gives "567042", and 5000042 gives "000042".
    quint64 value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | digest[i];
    return QStringLiteral("%1").arg(value % 1000000, 6, 10, QLatin1Char('0'));
}

} // namespace tw::pairing
