/*
 * Keeps the paired desktops as a compact JSON array of {key, name, address} objects in one
 * preference value, with the key id stored as hex text. load reads that array into memory and
 * drops bad entries. remember, forget and forgetAll change the in-memory list, then save rewrites
 * the whole array and syncs the store. Lookups are linear scans over at most 64 entries.
 */
#include "phone/paired_desktops.h"

#include "platform/preferences_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tw {

namespace {
// A key id is exactly 32 raw bytes, which is 64 hex characters in the store.
constexpr int keyIdBytes = 32;
// Far more than anyone pairs with; bounds what a damaged store can make us hold.
constexpr int maxEntries = 64;
} // namespace

PairedDesktops PairedDesktops::load(PreferencesStore *store)
{
    PairedDesktops out;
    out.m_store = store ? store : PreferencesStore::instance();
    const QByteArray text = out.m_store->value(preferenceKey).toString().toUtf8();
    // Text that is not valid JSON, or is JSON but not an array, gives an empty array, so load
    // returns an empty list instead of failing.
    const QJsonArray list = QJsonDocument::fromJson(text).array();
    for (const QJsonValue &v : list) {
        const QJsonObject o = v.toObject();
        Entry e;
        e.keyId = QByteArray::fromHex(o.value(QLatin1String("key")).toString().toLatin1());
        e.name = o.value(QLatin1String("name")).toString();
        e.address = o.value(QLatin1String("address")).toString();
        // A damaged entry is dropped rather than trusted in part.
        if (e.keyId.size() != keyIdBytes || out.contains(e.keyId))
            continue;
        out.m_entries.append(e);
        // Only the first 64 accepted entries are kept; any later ones in the stored text are
        // ignored.
        if (out.m_entries.size() >= maxEntries)
            break;
    }
    return out;
}

bool PairedDesktops::contains(const QByteArray &keyId) const { return find(keyId).has_value(); }

std::optional<PairedDesktops::Entry> PairedDesktops::find(const QByteArray &keyId) const
{
    // An empty key id never matches, even if an entry somehow held one.
    if (keyId.isEmpty())
        return std::nullopt;
    for (const Entry &e : m_entries)
        if (e.keyId == keyId)
            return e;
    return std::nullopt;
}

std::optional<PairedDesktops::Entry> PairedDesktops::findByAddress(const QString &address) const
{
    if (address.isEmpty())
        return std::nullopt;
    for (const Entry &e : m_entries)
        if (e.address == address)
            return e;
    return std::nullopt;
}

bool PairedDesktops::remember(const QByteArray &keyId, const QString &name, const QString &address, QString *error)
{
    if (keyId.size() != keyIdBytes) {
        if (error)
            *error = QStringLiteral("not a key id");
        return false;
    }
    for (Entry &e : m_entries)
        if (e.keyId != keyId && e.address == address)
            e.address.clear();
    bool found = false;
    for (Entry &e : m_entries) {
        if (e.keyId == keyId) {
            e.name = name;
            e.address = address;
            found = true;
        }
    }
    if (!found) {
        // Entries are appended at the end, so the first one is the oldest and is evicted to stay
        // at 64.
        if (m_entries.size() >= maxEntries)
            m_entries.removeFirst(); // the one paired longest ago
        m_entries.append({keyId, name, address});
    }
    return save(error);
}

bool PairedDesktops::forget(const QByteArray &keyId, QString *error)
{
    const qsizetype before = m_entries.size();
    m_entries.removeIf([&](const Entry &e) { return e.keyId == keyId; });
    // If nothing matched, it returns true without writing; otherwise it returns the result of
    // saving.
    return m_entries.size() == before || save(error);
}

bool PairedDesktops::forgetAll(QString *error)
{
    m_entries.clear();
    return save(error);
}

bool PairedDesktops::save(QString *error)
{
    QJsonArray list;
    for (const Entry &e : m_entries)
        list.append(QJsonObject{{QStringLiteral("key"), QString::fromLatin1(e.keyId.toHex())},
                                {QStringLiteral("name"), e.name},
                                {QStringLiteral("address"), e.address}});
    m_store->setValue(preferenceKey, QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
    // The result of the store's sync is returned, so a write that fails to reach storage is
    // reported through error.
    return m_store->sync(error);
}

} // namespace tw
