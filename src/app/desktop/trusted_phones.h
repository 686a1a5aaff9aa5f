#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace tw {

class Clock;
class PreferencesStore;
class Timer;

// One entry of the trusted list as the desktop shows it: a phone known by
// its key (paired, encrypted) or, for phones that speak only the plain
// protocol, by its address (keyId empty).
struct TrustedPhone {
    QByteArray keyId;
    QString name;
    QString address;
    bool sealed() const { return !keyId.isEmpty(); }
    bool operator==(const TrustedPhone &) const = default;
};

// The phones the person at this desktop has allowed. Paired phones are kept
// by key with their names under "server_trusted_keys" (JSON); plain ones by
// address under "server_trusted_phones". A hello from anyone else waits for
// their answer. Trust by key never admits an address, and the other way round.
class TrustedPhones : public QObject {
    Q_OBJECT
public:
    static inline const QString preferenceKey = QStringLiteral("server_trusted_phones");
    static inline const QString keysPreferenceKey = QStringLiteral("server_trusted_keys");

    // store: the process-wide one when null.
    explicit TrustedPhones(PreferencesStore *store = nullptr, QObject *parent = nullptr);

    // Re-read at every call: `tarnwick --trust` may have written to the
    // store while this process runs.
    QStringList addresses() const;
    bool isTrusted(const QString &address) const;
    // Paired phones, in the order they were allowed.
    QList<TrustedPhone> keys() const;
    bool isKeyTrusted(const QByteArray &keyId) const;
    // Both kinds: paired phones first, then addresses.
    QList<TrustedPhone> phones() const;
    int count() const { return int(phones().size()); }

    // Adds an IPv4 address (kept in its dotted form); false with a reason
    // when it is not one or the store cannot be written.
    bool add(const QString &address, QString *error = nullptr);
    // Adds a paired phone, or renames a known one.
    bool addKey(const QByteArray &keyId, const QString &name, QString *error = nullptr);
    bool remove(const QByteArray &keyId, QString *error = nullptr);
    bool removeAddress(const QString &address, QString *error = nullptr);
    // Either kind, as the list shows it.
    bool remove(const TrustedPhone &phone, QString *error = nullptr);
    // Both lists.
    bool forgetAll(QString *error = nullptr);

    // Looks at the store again and emits changed() when another process
    // (`tarnwick --trust`) changed the list; watch() calls it on a timer.
    void checkForChanges();
    void watch(Clock *clock, int intervalMs = 2000);

    // The dotted form of an IPv4 address written the usual way ("10.0.0.7",
    // also "::ffff:10.0.0.7"); nullopt for anything else.
    static std::optional<QString> normalizedIPv4(const QString &text);

signals:
    void changed();

private:
    bool store(const QString &key, const QVariant &value, QString *error);
    void writeKeys(const QList<TrustedPhone> &keys);

    PreferencesStore *m_store;
    Timer *m_watch = nullptr;
    QList<TrustedPhone> m_seen; // what changed() last told about
};

} // namespace tw
