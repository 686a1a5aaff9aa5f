#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace tw {

class PreferencesStore;

// The phone addresses the person at this desktop has allowed, kept in the
// preferences under "server_trusted_phones". A hello from any other address
// waits for their answer.
class TrustedPhones : public QObject {
    Q_OBJECT
public:
    static inline const QString preferenceKey = QStringLiteral("server_trusted_phones");

    // store: the process-wide one when null.
    explicit TrustedPhones(PreferencesStore *store = nullptr, QObject *parent = nullptr);

    // Re-read at every call: `tarnwick --trust` may have written to the
    // store while this process runs.
    QStringList addresses() const;
    int count() const { return int(addresses().size()); }
    bool isTrusted(const QString &address) const;

    // Adds an IPv4 address (kept in its dotted form); false with a reason
    // when it is not one or the store cannot be written.
    bool add(const QString &address, QString *error = nullptr);
    bool forgetAll(QString *error = nullptr);

    // The dotted form of an IPv4 address written the usual way ("10.0.0.7",
    // also "::ffff:10.0.0.7"); nullopt for anything else.
    static std::optional<QString> normalizedIPv4(const QString &text);

signals:
    void changed();

private:
    PreferencesStore *m_store;
};

} // namespace tw
