/*
 * Keeps the desktop's list of allowed phones in a PreferencesStore under two keys: paired phones
 * as a JSON array of base64 key ids with names, and plain phones as a string list of dotted IPv4
 * addresses. Every read first syncs the store and rebuilds the list from it, dropping malformed
 * and duplicate entries, so writes made by another process are picked up. Every write ends in
 * store(), which syncs, records the merged list in m_seen and emits changed(). watch() polls
 * checkForChanges() on a timer, which emits changed() only when the stored list differs from
 * m_seen.
 */
#include "desktop/trusted_phones.h"

#include "core/clock.h"
#include "platform/preferences_store.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace tw {

namespace {
// A key id is a SHA-256; anything else in the store is not ours.
constexpr int kKeyIdBytes = 32;
// Names longer than this are cut to their first 64 characters, both when read back and when
// written.
constexpr int kMaxNameChars = 64;
} // namespace

TrustedPhones::TrustedPhones(PreferencesStore *store, QObject *parent)
    : QObject(parent), m_store(store ? store : PreferencesStore::instance())
{
}

std::optional<QString> TrustedPhones::normalizedIPv4(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Only the four-part dotted form: inet_aton would also take "10.1" or
    // "0x0a000001", which nobody means when typing a phone's address.
    static const QRegularExpression dotted(QStringLiteral(R"(^(?:::ffff:)?(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$)"),
                                           QRegularExpression::CaseInsensitiveOption);
    // The optional IPv4-mapped prefix is matched case-insensitively and left out of the result.
    // Each part may have up to three digits, so "300" still matches here and is rejected by the
    // range check below.
    const QRegularExpressionMatch m = dotted.match(trimmed);
    if (!m.hasMatch())
        return std::nullopt;
    QStringList parts;
    for (int i = 1; i <= 4; ++i) {
        const int part = m.captured(i).toInt();
        if (part > 255)
            return std::nullopt;
        parts << QString::number(part);
    }
    return parts.join(u'.');
}

QStringList TrustedPhones::addresses() const
{
    QString ignored;
    // A failed sync is ignored here, and the read goes on with whatever the store currently holds.
    m_store->sync(&ignored); // picks up what another process wrote
    const QStringList stored = m_store->value(preferenceKey).toStringList();
    QStringList out;
    for (const QString &entry : stored) {
        const std::optional<QString> address = normalizedIPv4(entry);
        if (address && !out.contains(*address))
            out << *address;
    }
    return out;
}

bool TrustedPhones::isTrusted(const QString &address) const
{
    const std::optional<QString> normalized = normalizedIPv4(address);
    return normalized && addresses().contains(*normalized);
}

QList<TrustedPhone> TrustedPhones::keys() const
{
    QString ignored;
    m_store->sync(&ignored);
    // A missing or unparsable value gives a null document whose array() is empty, so the result is
    // then an empty list.
    const QJsonDocument doc = QJsonDocument::fromJson(m_store->value(keysPreferenceKey).toString().toUtf8());
    QList<TrustedPhone> out;
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject o = v.toObject();
        const auto key = QByteArray::fromBase64Encoding(o.value(QLatin1String("key")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
        // With AbortOnBase64DecodingErrors any invalid base64 fails the decode. Together with the
        // 32-byte check, this drops every entry that is not a well-formed key id.
        if (!key || key.decoded.size() != kKeyIdBytes)
            continue; // a damaged entry trusts nobody
        // Duplicates are found by a linear scan over what was already kept; the first occurrence
        // wins and keeps its name.
        bool known = false;
        for (const TrustedPhone &p : out)
            known = known || p.keyId == key.decoded;
        if (!known)
            out << TrustedPhone{key.decoded, o.value(QLatin1String("name")).toString().left(kMaxNameChars), QString()};
    }
    return out;
}

bool TrustedPhones::isKeyTrusted(const QByteArray &keyId) const
{
    // Wrong-length ids are rejected before the store is read, since keys() never returns one.
    if (keyId.size() != kKeyIdBytes)
        return false;
    for (const TrustedPhone &p : keys()) {
        if (p.keyId == keyId)
            return true;
    }
    return false;
}

QList<TrustedPhone> TrustedPhones::phones() const
{
    QList<TrustedPhone> out = keys();
    // Address entries carry an empty keyId and name, so sealed() is false for them and
    // remove(const TrustedPhone&) routes them to removeAddress().
    for (const QString &address : addresses())
        out << TrustedPhone{QByteArray(), QString(), address};
    return out;
}

bool TrustedPhones::store(const QString &key, const QVariant &value, QString *error)
{
    // An invalid QVariant means the key is deleted; forgetAll() relies on this.
    if (value.isValid())
        m_store->setValue(key, value);
    else
        m_store->remove(key);
    // When the sync fails, changed() is not emitted and m_seen keeps the previous list.
    if (!m_store->sync(error))
        return false;
    // m_seen is updated before the signal, so the next checkForChanges() finds no difference and
    // does not report this write a second time.
    m_seen = phones();
    emit changed();
    return true;
}

void TrustedPhones::writeKeys(const QList<TrustedPhone> &keys)
{
    QJsonArray array;
    for (const TrustedPhone &p : keys)
        array.append(QJsonObject{{"key", QString::fromLatin1(p.keyId.toBase64())}, {"name", p.name}});
    // Only the in-memory value is set here. Callers then pass that same value through store(), so
    // the sync and changed() happen in one place.
    m_store->setValue(keysPreferenceKey, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact)));
}

bool TrustedPhones::add(const QString &address, QString *error)
{
    const std::optional<QString> normalized = normalizedIPv4(address);
    if (!normalized) {
        if (error)
            *error = QStringLiteral("'%1' is not an IPv4 address (expected four numbers like 192.168.1.20)").arg(address);
        return false;
    }
    QStringList list = addresses();
    // Adding an address that is already known is a success with no write and no changed() signal.
    if (list.contains(*normalized))
        return true;
    list << *normalized;
    return store(preferenceKey, list, error);
}

bool TrustedPhones::addKey(const QByteArray &keyId, const QString &name, QString *error)
{
    if (keyId.size() != kKeyIdBytes) {
        if (error)
            *error = QStringLiteral("not a key id");
        return false;
    }
    // A known key keeps its place in the list and only its name changes. A new key goes to the
    // end, which keeps keys() in the order the phones were allowed.
    QList<TrustedPhone> list = keys();
    bool found = false;
    for (TrustedPhone &p : list) {
        if (p.keyId == keyId) {
            // Re-adding a known key with the name it already has is a success with no write.
            if (p.name == name)
                return true;
            p.name = name.left(kMaxNameChars);
            found = true;
        }
    }
    if (!found)
        list << TrustedPhone{keyId, name.left(kMaxNameChars), QString()};
    writeKeys(list);
    return store(keysPreferenceKey, m_store->value(keysPreferenceKey), error);
}

bool TrustedPhones::remove(const QByteArray &keyId, QString *error)
{
    QList<TrustedPhone> list = keys();
    const auto removed = list.removeIf([&](const TrustedPhone &p) { return p.keyId == keyId; });
    // Removing an id that is not in the list is a success with no write and no signal.
    if (removed == 0)
        return true;
    writeKeys(list);
    return store(keysPreferenceKey, m_store->value(keysPreferenceKey), error);
}

bool TrustedPhones::removeAddress(const QString &address, QString *error)
{
    const std::optional<QString> normalized = normalizedIPv4(address);
    QStringList list = addresses();
    // Text that is not an IPv4 address, or an address not in the list, counts as removed: the call
    // returns true with no write and no signal.
    if (!normalized || !list.removeAll(*normalized))
        return true;
    return store(preferenceKey, list, error);
}

bool TrustedPhones::remove(const TrustedPhone &phone, QString *error)
{
    return phone.sealed() ? remove(phone.keyId, error) : removeAddress(phone.address, error);
}

bool TrustedPhones::forgetAll(QString *error)
{
    // The keys entry is dropped first. The store() call for the address list then syncs both
    // removals and emits changed() once.
    m_store->remove(keysPreferenceKey);
    return store(preferenceKey, QVariant(), error);
}

void TrustedPhones::checkForChanges()
{
    const QList<TrustedPhone> now = phones();
    // The comparison uses TrustedPhone's defaulted ==, so a renamed key or a reordered list also
    // counts as a change.
    if (now == m_seen)
        return;
    m_seen = now;
    emit changed();
}

void TrustedPhones::watch(Clock *clock, int intervalMs)
{
    // A second call is ignored, and the first clock and interval stay in use.
    if (m_watch)
        return;
    // m_seen is taken before the timer starts, so a tick emits only for changes made after
    // watch().
    m_seen = phones();
    m_watch = (clock ? clock : Clock::system())->createTimer(this);
    m_watch->setSingleShot(false);
    connect(m_watch, &Timer::timeout, this, &TrustedPhones::checkForChanges);
    m_watch->start(intervalMs);
}

} // namespace tw
