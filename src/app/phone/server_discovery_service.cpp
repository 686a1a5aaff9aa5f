/*
 * Finds desktops on the local network over one UDP socket. start opens a new generation: it binds
 * the socket, computes broadcast targets from the interfaces, and sends three probe bursts. Timers
 * then probe every 3 s and check for silent servers every 5 s. Replies are parsed into servers
 * keyed by id, and changed is emitted. Each async step and timer checks the generation counter, so
 * work from an older start, dispose or destruction stops. When bind fails or the socket closes, a
 * rebind is scheduled with exponential backoff.
 */
#include "phone/server_discovery_service.h"

#include "core/address_text.h"
#include "core/clock.h"
#include "core/log.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPointer>
#include <QUdpSocket>
#include <algorithm>

namespace tw {

namespace {

void log(const QString &text)
{
    twLog(QStringLiteral("ServerDiscovery: "), text);
}

// A small insertion-ordered set of texts.
void addUnique(QStringList &list, const QString &value)
{
    if (!list.contains(value))
        list.append(value);
}

} // namespace

ServerDiscoveryService::ServerDiscoveryService(QObject *parent) : ServerDiscoveryService(Options{}, parent) {}

ServerDiscoveryService::ServerDiscoveryService(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : Clock::system())
{
    if (!m_options.interfaceAddresses)
        m_options.interfaceAddresses = &ServerDiscoveryService::systemAddresses;
    // Until a socket is bound and _refreshTargets runs, only the limited broadcast is a target.
    m_broadcastTargets = {m_options.limitedBroadcast};

    m_probeTimer = m_clock->createTimer(this);
    QObject::connect(m_probeTimer, &Timer::timeout, this, &ServerDiscoveryService::_probeAll);
    m_offlineTimer = m_clock->createTimer(this);
    QObject::connect(m_offlineTimer, &Timer::timeout, this, &ServerDiscoveryService::_offlineCheck);
    m_rebindTimer = m_clock->createTimer(this);
    m_rebindTimer->setSingleShot(true);
    QObject::connect(m_rebindTimer, &Timer::timeout, this, &ServerDiscoveryService::_onRebindTimer);
}

ServerDiscoveryService::~ServerDiscoveryService()
{
    // Bumping the generation first makes any pending rebind or burst loop see itself as stale.
    ++m_generation;
    _teardown();
}

// ---- addresses ----

std::optional<quint32> ServerDiscoveryService::ipv4ToNumber(const QString &address)
{
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return std::nullopt;
    quint32 n = 0;
    for (const QString &p : parts) {
        if (p.isEmpty())
            return std::nullopt;
        // Leading zeros are allowed ("0010" is 10); the value is what counts.
        quint32 v = 0;
        for (QChar c : p) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
            // The value is checked after each digit, so a long run such as "99999999999" is
            // rejected before v can overflow.
            v = v * 10 + quint32(c.unicode() - '0');
            if (v > 255)
                return std::nullopt;
        }
        n = (n << 8) | v;
    }
    return n;
}

QString ServerDiscoveryService::numberToIpv4(quint32 n)
{
    return QStringLiteral("%1.%2.%3.%4").arg(n >> 24).arg((n >> 16) & 0xff).arg((n >> 8) & 0xff).arg(n & 0xff);
}

ServerDiscoveryService::Targets ServerDiscoveryService::computeTargets(const QList<QHostAddress> &interfaceAddresses,
                                                                       const QStringList &seeds,
                                                                       const QString &limitedBroadcast)
{
    Targets t;
    for (const QHostAddress &a : interfaceAddresses)
        if (const auto n = ipv4ToNumber(a.toString()))
            addUnique(t.broadcastTargets, numberToIpv4(*n | 0xffu));
    addUnique(t.broadcastTargets, limitedBroadcast);
    for (const QString &seed : seeds) {
        const auto n = ipv4ToNumber(seed);
        if (!n)
            continue;
        const quint32 net = *n & 0xffffff00u;
        for (quint32 host = 1; host <= 254; ++host)
            addUnique(t.sweepHosts, numberToIpv4(net | host));
    }
    return t;
}

QString ServerDiscoveryService::sweepStatusText(const QStringList &broadcastTargets, const QStringList &sweepHosts,
                                                int sweepCursor)
{
    if (sweepHosts.isEmpty())
        return QStringLiteral("Broadcast: ") + broadcastTargets.join(QStringLiteral(", "));
    QStringList networks;
    QHash<QString, int> total;
    QHash<QString, int> probed;
    for (int i = 0; i < sweepHosts.size(); ++i) {
        const QString &host = sweepHosts.at(i);
        const QString net = host.left(host.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".0/24");
        if (!total.contains(net))
            networks.append(net);
        ++total[net];
        if (i < sweepCursor)
            ++probed[net];
    }
    QStringList parts;
    for (const QString &net : networks)
        parts.append(QStringLiteral("%1 (%2/%3)").arg(net).arg(probed.value(net)).arg(total.value(net)));
    return QStringLiteral("Sweeping ") + parts.join(QStringLiteral("   "));
}

std::optional<QList<QHostAddress>> ServerDiscoveryService::systemAddresses(QString *)
{
    QList<QHostAddress> out;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &iface : interfaces) {
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback() || ip.isLinkLocal())
                continue;
            out.append(ip);
        }
    }
    return out;
}

// ---- public operations ----

QCoro::Task<> ServerDiscoveryService::start()
{
    if (m_disposed)
        co_return;
    // A new generation makes older start sequences and their scheduled rebinds give up. The
    // backoff count is reset because this start was asked for explicitly.
    const quint64 g = ++m_generation;
    m_rebindAttempts = 0;
    m_rebindTimer->stop();
    co_await _startSequence(g);
}

void ServerDiscoveryService::applyKnownServers(const QStringList &addresses)
{
    bool anyNew = false;
    for (const QString &raw : addresses) {
        const QString address = raw.trimmed();
        if (address.isEmpty())
            continue;
        // Only what can be probed is kept: a typo would be retried every 3 s.
        if (!ipv4ToNumber(address)) {
            log(QStringLiteral("unicast to %1 error: not a numeric IPv4 address").arg(address));
            continue;
        }
        if (!m_seeds.contains(address)) {
            m_seeds.append(address);
            anyNew = true;
        }
        // Every valid address is probed at once, including addresses that are already seeds.
        _unicastProbe(address);
    }
    // The oldest seeds are dropped first. Targets are only recomputed when a new seed arrived.
    while (m_seeds.size() > maxSeeds)
        m_seeds.removeFirst();
    if (anyNew)
        _refreshTargets();
}

void ServerDiscoveryService::dispose()
{
    // The generation bump stops pending bursts and rebinds. Disconnecting changed means no
    // listener hears from this object again.
    ++m_generation;
    m_disposed = true;
    _teardown();
    QObject::disconnect(this, &ServerDiscoveryService::changed, nullptr, nullptr);
}

QList<DiscoveredServer> ServerDiscoveryService::servers() const
{
    QList<DiscoveredServer> list = m_servers.values();
    // The sort is stable, so servers with equal lastSeen stay in the map's id order.
    std::stable_sort(list.begin(), list.end(),
                     [](const DiscoveredServer &a, const DiscoveredServer &b) { return a.lastSeen > b.lastSeen; });
    return list;
}

QString ServerDiscoveryService::sweepStatus() const
{
    return sweepStatusText(m_broadcastTargets, m_sweepHosts, m_sweepCursor);
}

quint16 ServerDiscoveryService::localPort() const
{
    return m_socket ? m_socket->localPort() : 0;
}

// ---- start sequence ----

void ServerDiscoveryService::_teardown()
{
    m_probeTimer->stop();
    m_offlineTimer->stop();
    m_rebindTimer->stop();
    if (m_socket) {
        // Our own close must not look like the stream ending.
        m_socket->disconnect(this);
        m_socket->close();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
}

QCoro::Task<> ServerDiscoveryService::_startSequence(quint64 g)
{
    // The object may be destroyed while this coroutine sleeps between bursts; self detects that
    // after each await.
    QPointer<ServerDiscoveryService> self(this);
    _teardown();

    log(QStringLiteral("binding socket..."));
    auto *socket = new QUdpSocket(this);
    if (!socket->bind(m_options.bindAddress, 0)) {
        const QString error = socket->errorString();
        delete socket;
        log(QStringLiteral("FAILED TO START: ") + error);
        log(QStringLiteral("at start sequence, bind %1:0").arg(m_options.bindAddress.toString()));
        _scheduleRebind(g, QStringLiteral("bind failed"));
        co_return;
    }
    // A start that was replaced by a newer one discards its socket instead of installing it.
    if (m_generation != g) {
        delete socket;
        co_return;
    }
    // Qt enables SO_BROADCAST on every UDP socket it creates.
    m_socket = socket;
    m_lastPacketMs.reset();
    log(QStringLiteral("socket bound on port %1").arg(socket->localPort()));

    _refreshTargets();

    QObject::connect(socket, &QUdpSocket::readyRead, this, &ServerDiscoveryService::_onReadable);
    QObject::connect(socket, &QUdpSocket::errorOccurred, this, &ServerDiscoveryService::_onStreamError);
    // g is captured so that a close seen by an older generation's socket is ignored by
    // _scheduleRebind.
    QObject::connect(socket, &QUdpSocket::stateChanged, this, [this, g](QAbstractSocket::SocketState state) {
        if (state == QAbstractSocket::UnconnectedState)
            _scheduleRebind(g, QStringLiteral("socket stream closed"));
    });

    for (int burst = 0; burst < 3; ++burst) {
        if (burst > 0) {
            // After each sleep, both checks are needed: self catches destruction, and the
            // generation check catches a newer start or dispose.
            co_await m_clock->sleep(burstGapMs);
            if (!self)
                co_return;
        }
        if (m_generation != g)
            co_return;
        _probeAll();
    }

    m_probeTimer->start(probeIntervalMs);
    m_offlineTimer->start(offlineCheckMs);
    // The backoff resets only after a full start, so repeated bind failures keep doubling the
    // delay.
    m_rebindAttempts = 0;
    log(QStringLiteral("fully started"));
}

void ServerDiscoveryService::_refreshTargets()
{
    QString error;
    const std::optional<QList<QHostAddress>> addresses = m_options.interfaceAddresses(&error);
    // If the interfaces cannot be listed, probing falls back to the limited broadcast alone, with
    // no sweep.
    if (!addresses) {
        log(QStringLiteral("could not compute network targets: ") + error);
        m_broadcastTargets = {m_options.limitedBroadcast};
        m_sweepHosts.clear();
        m_sweepCursor = 0;
        return;
    }
    const Targets t = computeTargets(*addresses, m_seeds, m_options.limitedBroadcast);
    // Another network may route the limited broadcast: one more try there.
    if (t.broadcastTargets != m_broadcastTargets) {
        m_limitedFailed = false;
        m_failedTargets.clear();
    }
    m_broadcastTargets = t.broadcastTargets;
    m_sweepHosts = t.sweepHosts;
    m_sweepCursor = 0;
    log(QStringLiteral("broadcast targets=[%1], iOS sweep hosts=%2")
            .arg(m_broadcastTargets.join(QStringLiteral(", ")))
            .arg(m_sweepHosts.size()));
}

// ---- probing ----

void ServerDiscoveryService::_broadcastProbes()
{
    if (!m_socket)
        return;
    // m_sending lets _onStreamError ignore error signals raised by these writes, since this loop
    // reports them itself.
    m_sending = true;
    for (const QString &target : std::as_const(m_broadcastTargets)) {
        // Without a default route the limited broadcast fails every time: it
        // is tried once, then the interfaces' own broadcasts carry on alone.
        if (m_limitedFailed && target == m_options.limitedBroadcast)
            continue;
        QHostAddress address;
        QString error;
        // setAddress fails on text that is not a numeric address, so such a target is logged as an
        // error instead of being sent to.
        if (!address.setAddress(target))
            error = QStringLiteral("not a numeric address");
        else if (m_socket->writeDatagram(discovery::probe, address, m_options.probePort) < 0)
            error = m_socket->errorString();
        if (error.isEmpty()) {
            m_failedTargets.remove(target);
            continue;
        }
        if (target == m_options.limitedBroadcast)
            m_limitedFailed = true;
        // One line per failing target, not one every 3 s.
        if (!m_failedTargets.contains(target)) {
            m_failedTargets.insert(target);
            log(QStringLiteral("broadcast to %1 error: %2").arg(target, error));
        }
    }
    m_sending = false;
}

void ServerDiscoveryService::_unicastProbe(const QString &address)
{
    if (!m_socket)
        return;
    const auto n = ipv4ToNumber(address);
    if (!n) {
        log(QStringLiteral("unicast to %1 error: not a numeric IPv4 address").arg(address));
        return;
    }
    m_sending = true;
    // A numeric address is built straight from the number, so only dotted IPv4 text reaches the
    // wire.
    if (m_socket->writeDatagram(discovery::probe, QHostAddress(*n), m_options.probePort) < 0) {
        if (!m_failedTargets.contains(address)) {
            m_failedTargets.insert(address);
            log(QStringLiteral("unicast to %1 error: %2").arg(address, m_socket->errorString()));
        }
    } else {
        m_failedTargets.remove(address);
    }
    m_sending = false;
}

void ServerDiscoveryService::_probeAll()
{
    _broadcastProbes();
    for (const QString &seed : std::as_const(m_seeds))
        _unicastProbe(seed);
}

// ---- receiving ----

void ServerDiscoveryService::_onReadable()
{
    bool any = false;
    while (m_socket && m_socket->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        if (!datagram.isValid())
            break;
        QJsonObject object;
        QString error;
        const discovery::ReplyParse parsed = discovery::parseReply(datagram.data(), &object, &error);
        if (parsed == discovery::ReplyParse::notReply)
            continue;
        std::optional<DiscoveredServer> server;
        if (parsed == discovery::ReplyParse::ok)
            server = DiscoveredServer::fromJson(object, dottedAddress(datagram.senderAddress()),
                                                QDateTime::fromMSecsSinceEpoch(m_clock->wallMs()), &error);
        if (!server) {
            log(QStringLiteral("parse error: ") + error);
            continue;
        }
        m_lastPacketMs = m_clock->wallMs();
        m_seenAny = true;
        // Any reply clears the server's misses. Inserting under the same id replaces the old
        // entry, which refreshes lastSeen.
        m_missCounts.remove(server->id);
        m_servers.insert(server->id, *server);
        any = true;
    }
    // changed is emitted once per batch of datagrams, not once per reply.
    if (any)
        emit changed();
}

void ServerDiscoveryService::_onStreamError(QAbstractSocket::SocketError)
{
    // Send failures are reported where they happen.
    if (m_sending || !m_socket)
        return;
    ++m_streamErrors;
    // Errors are logged on the 1st occurrence and then every 25th, so a noisy socket does not
    // flood the log.
    if (m_streamErrors == 1 || m_streamErrors % 25 == 0)
        log(QStringLiteral("%1 (non-fatal, ignored; %2 so far)").arg(m_socket->errorString()).arg(m_streamErrors));
}

// ---- repair ----

void ServerDiscoveryService::_scheduleRebind(quint64 g, const QString &reason)
{
    // A rebind is skipped if its generation is stale or one is already pending, so repeated errors
    // do not stack timers.
    if (m_generation != g || m_rebindTimer->isActive())
        return;
    const int n = std::clamp(m_rebindAttempts, 0, 5);
    ++m_rebindAttempts;
    // The delay doubles per attempt: 1, 2, 4, 8, 16 s, then 32 s clamped to 30 s. Clamping n to 5
    // keeps the shift small.
    const int delay = std::clamp(1000 * (1 << n), 1000, 30000);
    log(QStringLiteral("%1 — rebinding in %2ms").arg(reason).arg(delay));
    m_rebindGeneration = g;
    m_rebindTimer->start(delay);
}

void ServerDiscoveryService::_onRebindTimer()
{
    // The same generation is restarted, so the backoff count keeps growing while failures repeat.
    if (m_generation == m_rebindGeneration)
        _startSequence(m_rebindGeneration);
}

void ServerDiscoveryService::_offlineCheck()
{
    const qint64 now = m_clock->wallMs();
    bool dropped = false;
    const QStringList ids = m_servers.keys();
    for (const QString &id : ids) {
        const DiscoveredServer &server = m_servers[id];
        // Integer seconds: a server silent for 10,999 ms still counts as fresh, and misses start
        // from 11 s.
        if ((now - server.lastSeen.toMSecsSinceEpoch()) / 1000 <= 10)
            continue;
        const int misses = ++m_missCounts[id];
        // Each check past that limit re-probes the server. On the third stale check it is removed,
        // roughly 10 s after it first went stale.
        if (misses > 2) {
            m_servers.remove(id);
            m_missCounts.remove(id);
            dropped = true;
        } else {
            _unicastProbe(server.address);
        }
    }
    if (dropped)
        emit changed();

    // A watchdog fires only after some reply was ever seen. Resetting m_lastPacketMs keeps it from
    // firing again until a new packet arrives.
    if (m_seenAny && m_lastPacketMs && (now - *m_lastPacketMs) / 1000 > 90) {
        m_lastPacketMs.reset();
        log(QStringLiteral("no packets for 90 s though servers were seen before — rebinding socket"));
        start();
    }
}

} // namespace tw
