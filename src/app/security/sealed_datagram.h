#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <bitset>
#include <cstdint>

namespace tw::sealed {

// A sealed datagram: marker byte, 8-byte big-endian counter, then the
// ChaCha20-Poly1305 (IETF) ciphertext of the event with its 16-byte tag. The
// marker and counter are the additional data; the nonce is the counter. A
// plain (version 1) datagram is JSON and starts with '{', never the marker.
inline constexpr char marker = 0x02;
inline constexpr int headerBytes = 9;
inline constexpr int tagBytes = 16;
inline constexpr int keyBytes = 32;
// Datagrams this far behind the newest one opened are refused as replays.
inline constexpr int replayWindow = 256;

// A fresh random session key.
QByteArray newSessionKey();

// The phone's end: counts up from 1 under one session key.
class Sealer {
public:
    explicit Sealer(const QByteArray &key);
    bool isValid() const { return m_key.size() == keyBytes; }
    QByteArray seal(QByteArrayView plain);
    quint64 sent() const { return m_counter; }

private:
    QByteArray m_key;
    quint64 m_counter = 0;
};

enum class OpenResult { opened, notSealed, forged, replayed };
const char *openResultName(OpenResult result);

// The desktop's end. Nothing of a datagram is parsed before its tag checks
// out; a counter is remembered only once its datagram has opened.
class Opener {
public:
    explicit Opener(const QByteArray &key);
    bool isValid() const { return m_key.size() == keyBytes; }
    OpenResult open(QByteArrayView datagram, QByteArray *plain);

private:
    bool seen(quint64 counter) const;
    void remember(quint64 counter);

    QByteArray m_key;
    quint64 m_newest = 0; // 0: nothing opened yet
    std::bitset<replayWindow> m_window; // bit i: m_newest - i has opened
};

} // namespace tw::sealed
