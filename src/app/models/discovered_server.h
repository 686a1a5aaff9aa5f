#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace tw {

// One desktop found on the network, built from one discovery reply. Fields
// are set once and never change; a newer reply makes a new record.
struct DiscoveredServer {
    QString id;       // the reply's name exactly as received ("null" when absent) + "@" + address
    QString name;     // "Tarnwick" when missing or null
    QString address;  // dotted IPv4 of the datagram's sender, not from the payload
    QString platform; // "unknown" when missing or null
    bool running = true;
    QDateTime lastSeen;

    // Builds the record from a decoded reply object. A member of the wrong
    // type (running as text, port as text, ...) gives nullopt with the reason.
    // port and version are only checked, not kept.
    static std::optional<DiscoveredServer> fromJson(const QJsonObject &json, const QString &address,
                                                    const QDateTime &lastSeen = QDateTime::currentDateTime(),
                                                    QString *error = nullptr);

    bool operator==(const DiscoveredServer &) const = default;
};

} // namespace tw
