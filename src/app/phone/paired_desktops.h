#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace tw {

class PreferencesStore;

// The desktops this phone has paired with, known by their key id. The address
// is only a hint: it lets the phone notice that the desktop it reached at a
// known address now shows another key, which it then never trusts silently.
class PairedDesktops {
public:
    static inline const QString preferenceKey = QStringLiteral("client_paired_desktops");

    struct Entry {
        QByteArray keyId;
        QString name;
        QString address; // where it was last reached
    };

    // Reads the list from store (the process-wide one when null).
    static PairedDesktops load(PreferencesStore *store = nullptr);

    QList<Entry> entries() const { return m_entries; }
    bool contains(const QByteArray &keyId) const;
    std::optional<Entry> find(const QByteArray &keyId) const;
    // A paired desktop that was last reached at address.
    std::optional<Entry> findByAddress(const QString &address) const;

    // Adds or updates one desktop and saves; the address now belongs to it alone.
    bool remember(const QByteArray &keyId, const QString &name, const QString &address, QString *error = nullptr);
    bool forget(const QByteArray &keyId, QString *error = nullptr);
    bool forgetAll(QString *error = nullptr);

private:
    bool save(QString *error);

    PreferencesStore *m_store = nullptr;
    QList<Entry> m_entries;
};

} // namespace tw
