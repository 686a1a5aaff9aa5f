/*
 * Makes, stores and loads the program's EC key pair and its self-signed certificate, using OpenSSL
 * to build the certificate and to read its public key, and Qt types to hold the results. makePem
 * produces PEM text for the key and the certificate; generate() and loadOrCreate() turn that text
 * into a QSslKey and a QSslCertificate and take the key id from publicKeyId(). process() returns
 * the test override when one is set; otherwise it returns an identity built on first call from the
 * process-wide preferences, which it reads or writes.
 */
#include "security/identity.h"

#include "core/log.h"
#include "platform/preferences_store.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tw {

namespace {
// Set by setProcess() and checked first by process().
const Identity *g_override = nullptr;

// Pairs each OpenSSL object with its free function, so unique_ptr releases it on every early
// return in makePem and publicKeyId.
template <typename T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    // data points into the BIO's own memory, which the QByteArray copies before the Bio is freed.
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(size));
}

struct Pem {
    QByteArray key;
    QByteArray certificate;
};

// An EC P-256 key and a self-signed certificate for it. The certificate is
// only a carrier for the key in TLS: peers pin the key, so its dates are wide.
std::optional<Pem> makePem(const QString &name)
{
    PKey key(EVP_EC_gen("P-256"));
    Cert cert(X509_new());
    // Each failure step returns nullopt, and the unique_ptrs free whatever was made.
    if (!key || !cert)
        return std::nullopt;
    X509_set_version(cert.get(), 2);
    // Shifting the random 64 bits right by 2 keeps the serial positive in a signed 64-bit value.
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), qint64(QRandomGenerator::system()->generate64() >> 2));
    // Starting a day earlier accepts peers whose clocks run behind; the end lies about fifty years
    // ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 50L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME *subject = X509_get_subject_name(cert.get());
    // An empty name gets a fixed common name; other names are cut to 60 characters before UTF-8
    // encoding.
    const QByteArray cn = (name.isEmpty() ? QStringLiteral("Tarnwick") : name.left(60)).toUtf8();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.constData()),
                               int(cn.size()), -1, 0);
    // Issuer equals subject, making the certificate self-signed.
    X509_set_issuer_name(cert.get(), subject);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::nullopt;

    Bio keyBio(BIO_new(BIO_s_mem()));
    Bio certBio(BIO_new(BIO_s_mem()));
    // The private key is written without a cipher, as plain PEM.
    if (!PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)
        || !PEM_write_bio_X509(certBio.get(), cert.get()))
        return std::nullopt;
    return Pem{bioBytes(keyBio.get()), bioBytes(certBio.get())};
}
} // namespace

QByteArray publicKeyId(const QSslCertificate &certificate)
{
    if (certificate.isNull())
        return {};
    const QByteArray der = certificate.toDer();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // The certificate is parsed from DER into OpenSSL so that its public key can be encoded again
    // exactly.
    Cert cert(d2i_X509(nullptr, &p, der.size()));
    if (!cert)
        return {};
    unsigned char *spki = nullptr;
    // The DER SubjectPublicKeyInfo is hashed, so any certificate carrying the same key gives the
    // same id.
    const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (size <= 0)
        return {};
    const QByteArray id = QCryptographicHash::hash(QByteArrayView(spki, size), QCryptographicHash::Sha256);
    // i2d_X509_PUBKEY allocated spki; it is freed here once hashed.
    OPENSSL_free(spki);
    return id;
}

QString shortKeyText(const QByteArray &keyId)
{
    // Eight bytes give 16 hex digits in four groups of four, such as "AB12 CD34 EF56 7890"; a
    // shorter id gives fewer groups, and an empty one gives an empty string.
    const QByteArray hex = keyId.left(8).toHex().toUpper();
    QString out;
    for (int i = 0; i < hex.size(); i += 4) {
        if (!out.isEmpty())
            out += QLatin1Char(' ');
        out += QString::fromLatin1(hex.mid(i, 4));
    }
    return out;
}

Identity Identity::generate(const QString &name)
{
    const std::optional<Pem> pem = makePem(name);
    Identity id;
    // When makePem fails, the identity is empty: a null key and an empty keyId.
    if (!pem)
        return id;
    id.m_key = QSslKey(pem->key, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    id.m_certificate = QSslCertificate(pem->certificate, QSsl::Pem);
    id.m_keyId = publicKeyId(id.m_certificate);
    return id;
}

std::optional<Identity> Identity::loadOrCreate(PreferencesStore *store, const QString &name, QString *error)
{
    const QByteArray keyPem = store->value(privateKeyPreference).toByteArray();
    const QByteArray certPem = store->value(certificatePreference).toByteArray();
    // Both parts must be stored; with only one, a new pair replaces them.
    if (!keyPem.isEmpty() && !certPem.isEmpty()) {
        Identity id;
        id.m_key = QSslKey(keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
        id.m_certificate = QSslCertificate(certPem, QSsl::Pem);
        id.m_keyId = publicKeyId(id.m_certificate);
        // A stored pair is used only if the key parses and the certificate yields a key id.
        if (!id.m_key.isNull() && !id.m_keyId.isEmpty())
            return id;
        // A damaged pair is replaced: peers will see a new key and pair again.
        twLog(QStringLiteral("TW Keys: "), QStringLiteral("The stored key pair is unreadable — making a new one"));
    }
    const std::optional<Pem> pem = makePem(name);
    if (!pem) {
        if (error)
            *error = QStringLiteral("could not make a key pair");
        return std::nullopt;
    }
    // The new pair is stored before use, and a failed sync returns nullopt, so no key is used that
    // would not survive a restart.
    store->setValue(privateKeyPreference, pem->key);
    store->setValue(certificatePreference, pem->certificate);
    QString syncError;
    if (!store->sync(&syncError)) {
        if (error)
            *error = syncError;
        return std::nullopt;
    }
    Identity id;
    id.m_key = QSslKey(pem->key, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    id.m_certificate = QSslCertificate(pem->certificate, QSsl::Pem);
    id.m_keyId = publicKeyId(id.m_certificate);
    return id;
}

const Identity *Identity::process()
{
    if (g_override)
        return g_override;
    // A function-local static runs its initializer once; a failure is kept as nullopt too, so it
    // is neither retried nor logged again.
    static const std::optional<Identity> identity = [] {
        QString error;
        std::optional<Identity> id = loadOrCreate(PreferencesStore::instance(), QString(), &error);
        if (!id)
            twLog(QStringLiteral("TW Keys: "), QStringLiteral("No key pair: ") + error);
        return id;
    }();
    // Points into static storage, so the pointer stays valid for the life of the process.
    return identity ? &*identity : nullptr;
}

void Identity::setProcess(const Identity *identity)
{
    g_override = identity;
}

} // namespace tw
