#pragma once

#include "models/discovered_server.h"
#include "protocol/discovery.h"

#include <QAbstractSocket>
#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QSet>
#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QUdpSocket;

namespace tw {

class Clock;
class Timer;

// The phone's list of desktops on the local network. Probes by broadcast and
// by unicast to known addresses, collects the replies, forgets servers that
// stop answering and repairs its own socket when it breaks.
class ServerDiscoveryService : public QObject {
    Q_OBJECT
public:
    // The device's IPv4/IPv6 addresses, loopback and link-local already left
    // out; nullopt with *error when the interfaces cannot be listed.
    using AddressLister = std::function<std::optional<QList<QHostAddress>>(QString *error)>;

    struct Options {
        quint16 probePort = discovery::port;  // where probes go
        Clock *clock = nullptr;                // the system clock when null
        AddressLister interfaceAddresses;      // the system's interfaces when empty
        QHostAddress bindAddress = QHostAddress::AnyIPv4;
        // The last broadcast target; tests put a loopback address here so that
        // nothing leaves the machine.
        QString limitedBroadcast = QStringLiteral("255.255.255.255");
    };

    static constexpr int maxSeeds = 8;
    static constexpr int probeIntervalMs = 3000;
    static constexpr int offlineCheckMs = 5000;
    static constexpr int burstGapMs = 400;

    explicit ServerDiscoveryService(QObject *parent = nullptr);
    explicit ServerDiscoveryService(Options options, QObject *parent = nullptr);
    ~ServerDiscoveryService() override;

    // Restarts under a new generation: fresh socket, three probe bursts 400 ms
    // apart, then periodic probing. Completes when the bursts are done (or a
    // rebind is scheduled). The newest call wins; the server list survives.
    QCoro::Task<> start();
    // Adds addresses to the seeds (at most 8, oldest dropped) and probes each
    // at once.
    void applyKnownServers(const QStringList &addresses);
    // Ends everything; no more notifications. start() does nothing afterwards.
    void dispose();

    // Listed servers, newest lastSeen first.
    QList<DiscoveredServer> servers() const;
    QString sweepStatus() const;

    QStringList seeds() const { return m_seeds; }
    QStringList broadcastTargets() const { return m_broadcastTargets; }
    QStringList sweepHosts() const { return m_sweepHosts; }
    quint64 generation() const { return m_generation; }
    int missCount(const QString &id) const { return m_missCounts.value(id); }
    bool hasSocket() const { return m_socket != nullptr; }
    quint16 localPort() const;
    int streamErrorCount() const { return m_streamErrors; }
    // The limited broadcast failed (no route for it) and is left out.
    bool limitedBroadcastFailed() const { return m_limitedFailed; }

    // Dotted IPv4 text <-> number; anything but four decimal parts 0..255 has
    // no number.
    static std::optional<quint32> ipv4ToNumber(const QString &address);
    static QString numberToIpv4(quint32 number);

    struct Targets {
        QStringList broadcastTargets;
        QStringList sweepHosts;
    };
    // The /24 broadcast of every numeric interface address, then the limited
    // broadcast; and every host (.1 to .254) of each seed's /24 network.
    static Targets computeTargets(const QList<QHostAddress> &interfaceAddresses, const QStringList &seeds,
                                  const QString &limitedBroadcast = QStringLiteral("255.255.255.255"));
    static QString sweepStatusText(const QStringList &broadcastTargets, const QStringList &sweepHosts,
                                   int sweepCursor);
    // The system's interface addresses without loopback and link-local ones.
    static std::optional<QList<QHostAddress>> systemAddresses(QString *error);

signals:
    // Replies were taken in or servers were dropped.
    void changed();

private:
    QCoro::Task<> _startSequence(quint64 generation);
    void _teardown();
    void _refreshTargets();
    void _broadcastProbes();
    void _unicastProbe(const QString &address);
    void _probeAll();
    void _onReadable();
    void _onStreamError(QAbstractSocket::SocketError error);
    void _scheduleRebind(quint64 generation, const QString &reason);
    void _onRebindTimer();
    void _offlineCheck();

    Options m_options;
    Clock *m_clock;
    QMap<QString, DiscoveredServer> m_servers;
    QHash<QString, int> m_missCounts;
    QStringList m_seeds;
    QUdpSocket *m_socket = nullptr;
    Timer *m_probeTimer = nullptr;
    Timer *m_offlineTimer = nullptr;
    Timer *m_rebindTimer = nullptr;
    quint64 m_rebindGeneration = 0;
    int m_rebindAttempts = 0;
    quint64 m_generation = 0;
    std::optional<qint64> m_lastPacketMs;
    bool m_seenAny = false;
    QStringList m_broadcastTargets;
    QStringList m_sweepHosts;
    int m_sweepCursor = 0;
    int m_streamErrors = 0;
    // Targets whose last send failed (logged once until one succeeds).
    QSet<QString> m_failedTargets;
    bool m_limitedFailed = false;
    bool m_sending = false;
    bool m_disposed = false;
};

} // namespace tw
