#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// The web remote's sealed link. The page and the desktop each send a fresh
// random nonce in the clear; both derive the connection's key from the code
// and the two nonces, so the code itself never crosses the network and a
// recorded connection opens nothing on another one. Every later message is
// an XSalsa20-Poly1305 secretbox (what tweetnacl's nacl.secretbox makes) whose
// nonce is the direction and a counter each side keeps for itself: nothing
// of the counter is sent, so a replayed, dropped or reordered message simply
// does not open. assets/web/seal.js is the page's side of the same.
namespace tw::webseal {

inline constexpr int helloNonceBytes = 32;
inline constexpr int minHelloNonceBytes = 24;
inline constexpr int maxHelloNonceBytes = 64;
inline constexpr int keyBytes = 32;
inline constexpr int macBytes = 16;
inline constexpr int boxNonceBytes = 24;

// Key = first 32 bytes of SHA-512(domain, code's UTF-8, page nonce, desktop nonce).
inline constexpr char keyDomain[] = "tarnwick web remote key 1";

// The page's first sealed message: opening it proves the page holds the code.
inline constexpr char pageProof[] = "hello";

enum class Direction : quint8 { fromPage = 1, fromDesktop = 2 };

QByteArray newHelloNonce();
// "h " and the nonce in unpadded base64url: the one clear message each way.
QByteArray helloText(const QByteArray &nonce);
// The nonce of a hello, when it is one.
std::optional<QByteArray> parseHello(QByteArrayView text);

QByteArray deriveKey(QByteArrayView code, QByteArrayView pageNonce, QByteArrayView desktopNonce);
// Direction byte, 15 zero bytes, the counter as 8 bytes big-endian.
QByteArray boxNonce(Direction direction, quint64 counter);

// One direction of one connection: seals or opens message after message.
class Stream {
public:
    Stream() = default;
    Stream(const QByteArray &key, Direction direction);
    bool isValid() const { return m_key.size() == keyBytes; }

    QByteArray seal(QByteArrayView plain);
    // The next message's plain text; nullopt when it does not open under the
    // next counter (forged, replayed or out of order), and the counter stays.
    std::optional<QByteArray> open(QByteArrayView box);
    quint64 counter() const { return m_counter; }

private:
    QByteArray m_key;
    Direction m_direction = Direction::fromPage;
    quint64 m_counter = 0;
};

} // namespace tw::webseal
