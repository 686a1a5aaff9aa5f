#pragma once

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <optional>

namespace tw {

class PreferencesStore;

// This program's long-term key pair and the self-signed certificate that
// carries it in TLS. Peers know each other by keyId(), never by address.
class Identity {
public:
    // Preference keys; the preferences file is readable by its user only.
    static inline const QString privateKeyPreference = QStringLiteral("identity_private_key");
    static inline const QString certificatePreference = QStringLiteral("identity_certificate");

    // The stored identity, or a new one made and stored on first start.
    // nullopt with a reason when none can be made or the store cannot be written.
    static std::optional<Identity> loadOrCreate(PreferencesStore *store, const QString &name, QString *error = nullptr);
    // A fresh identity kept nowhere (tests, benchmarks).
    static Identity generate(const QString &name);

    // The process's identity, loaded from the process-wide preferences on first use.
    // Null when it could not be made; the reason is logged once.
    static const Identity *process();
    // Tests put their own in place; null restores the default.
    static void setProcess(const Identity *identity);

    const QSslKey &privateKey() const { return m_key; }
    const QSslCertificate &certificate() const { return m_certificate; }
    // SHA-256 of the public key (DER SubjectPublicKeyInfo): 32 bytes.
    QByteArray keyId() const { return m_keyId; }

private:
    Identity() = default;
    QSslKey m_key;
    QSslCertificate m_certificate;
    QByteArray m_keyId;
};

// SHA-256 of a certificate's public key; empty for a null certificate.
QByteArray publicKeyId(const QSslCertificate &certificate);
// A key id as people compare it: "AB12 CD34 …" (the first 8 bytes).
QString shortKeyText(const QByteArray &keyId);

} // namespace tw
