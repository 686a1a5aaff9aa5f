#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The short code a person compares on both screens when a phone and a desktop
// first meet. It is derived from both public keys and a nonce from each side;
// the phone commits to its nonce before it sees the desktop's, so someone in
// the middle cannot search for keys or nonces that make the two codes agree.
namespace tw::pairing {

inline constexpr int nonceBytes = 32;
inline constexpr int commitmentBytes = 32;

QByteArray newNonce();
QByteArray commitment(QByteArrayView nonce);
// Constant-time comparison of a commitment with the nonce revealed for it.
bool keepsCommitment(QByteArrayView commitment, QByteArrayView nonce);
// Six decimal digits, zero-padded.
QString code(QByteArrayView desktopKeyId, QByteArrayView phoneKeyId, QByteArrayView desktopNonce,
             QByteArrayView phoneNonce);

} // namespace tw::pairing
