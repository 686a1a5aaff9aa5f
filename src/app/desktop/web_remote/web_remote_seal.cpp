/*
 * Implements the sealed link's primitives with libsodium: random hello nonces and their "h " text
 * form, the connection key hashed from the code and both nonces, and per-direction box nonces
 * built from a counter. A Stream holds one key, one direction and a counter. seal always advances
 * the counter, while open advances it only on success, so both ends must handle messages in the
 * same order. Functions that call libsodium run ensureSodium first, either directly or through the
 * Stream constructor.
 */
#include "desktop/web_remote/web_remote_seal.h"

#include "security/sodium_init.h"

#include <sodium.h>

namespace tw::webseal {

namespace {
const auto b64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
// Lets libsodium's unsigned char pointer parameters read the view's bytes in place.
const auto *bytes(QByteArrayView v) { return reinterpret_cast<const unsigned char *>(v.data()); }
} // namespace

QByteArray newHelloNonce()
{
    ensureSodium();
    QByteArray nonce(helloNonceBytes, Qt::Uninitialized);
    randombytes_buf(nonce.data(), size_t(nonce.size()));
    return nonce;
}

QByteArray helloText(const QByteArray &nonce)
{
    return "h " + nonce.toBase64(b64);
}

std::optional<QByteArray> parseHello(QByteArrayView text)
{
    if (!text.startsWith("h "))
        return std::nullopt;
    const QByteArray encoded = text.sliced(2).toByteArray();
    // Only the base64url alphabet passes, so '=' padding or the standard '+' and '/' are refused
    // before any decoding.
    for (char c : encoded) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_';
        if (!ok)
            return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(encoded, b64 | QByteArray::AbortOnBase64DecodingErrors);
    // The nonce must decode to 24..64 bytes; for example, a 32-byte nonce arrives as 43
    // characters.
    if (!decoded || decoded.decoded.size() < minHelloNonceBytes || decoded.decoded.size() > maxHelloNonceBytes)
        return std::nullopt;
    // Only the one spelling of the nonce, so the text is the nonce.
    if (decoded.decoded.toBase64(b64) != encoded)
        return std::nullopt;
    return decoded.decoded;
}

QByteArray deriveKey(QByteArrayView code, QByteArrayView pageNonce, QByteArrayView desktopNonce)
{
    ensureSodium();
    crypto_hash_sha512_state state;
    crypto_hash_sha512_init(&state);
    // sizeof keyDomain - 1 leaves out the terminating zero, so only the domain text is hashed.
    crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char *>(keyDomain), sizeof keyDomain - 1);
    crypto_hash_sha512_update(&state, bytes(code), code.size());
    crypto_hash_sha512_update(&state, bytes(pageNonce), pageNonce.size());
    crypto_hash_sha512_update(&state, bytes(desktopNonce), desktopNonce.size());
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512_final(&state, digest);
    // Only the first keyBytes (32) of the 64-byte digest become the key, and the whole digest is
    // then wiped from the stack.
    QByteArray key(reinterpret_cast<const char *>(digest), keyBytes);
    sodium_memzero(digest, sizeof digest);
    return key;
}

QByteArray boxNonce(Direction direction, quint64 counter)
{
    QByteArray nonce(boxNonceBytes, '\0');
    // Byte 0 holds the direction and bytes 16..23 hold the counter, most significant byte first;
    // for example, counter 258 sets byte 22 to 0x01 and byte 23 to 0x02.
    nonce[0] = char(direction);
    for (int i = 0; i < 8; ++i)
        nonce[boxNonceBytes - 1 - i] = char((counter >> (8 * i)) & 0xff);
    return nonce;
}

Stream::Stream(const QByteArray &key, Direction direction) : m_key(key), m_direction(direction)
{
    // The header's sizes must equal libsodium's secretbox sizes, or buffers sized from them would
    // be wrong.
    static_assert(crypto_secretbox_KEYBYTES == keyBytes && crypto_secretbox_MACBYTES == macBytes
                  && crypto_secretbox_NONCEBYTES == boxNonceBytes);
    ensureSodium();
}

QByteArray Stream::seal(QByteArrayView plain)
{
    if (!isValid())
        return {};
    // Post-increment gives every sealed box under this key its own nonce.
    const QByteArray nonce = boxNonce(m_direction, m_counter++);
    QByteArray box(plain.size() + macBytes, Qt::Uninitialized);
    crypto_secretbox_easy(reinterpret_cast<unsigned char *>(box.data()), bytes(plain), plain.size(), bytes(nonce),
                          bytes(m_key));
    return box;
}

std::optional<QByteArray> Stream::open(QByteArrayView box)
{
    if (!isValid() || box.size() < macBytes)
        return std::nullopt;
    const QByteArray nonce = boxNonce(m_direction, m_counter);
    // The size check above keeps this length non-negative; an empty plain text arrives as a
    // 16-byte box.
    QByteArray plain(box.size() - macBytes, Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(plain.data()), bytes(box), box.size(),
                                   bytes(nonce), bytes(m_key))
        != 0)
        return std::nullopt;
    // Advancing only after a successful open keeps a rejected box from shifting the counter the
    // next message is expected under.
    ++m_counter;
    return plain;
}

} // namespace tw::webseal
