#include "desktop/server_service.h"

#include "core/clock.h"
#include "core/log.h"
#include "desktop/data_usage.h"
#include "security/channel.h"
#include "security/sealed_datagram.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSocketNotifier>
#include <QUdpSocket>
#include <unistd.h>

namespace tw {

namespace {
const QString kServer = QStringLiteral("TW Server: ");
const QString kUdp = QStringLiteral("[TW-SERVER] ");
constexpr int kMaxRetries = 5;
constexpr int kMaxDatagramsPerRead = 128;
// A burst of parse errors ends after this long without one; while it goes
// on, its count is logged this often.
constexpr int kParseErrorQuietMs = 1000;
constexpr qint64 kParseErrorSummaryMs = 10000;
// Room for a burst of input while the event loop is busy elsewhere.
constexpr int kUdpReceiveBuffer = 1 << 20;

bool isBusyPort(QAbstractSocket::SocketError code)
{
    return code == QAbstractSocket::AddressInUseError;
}

QList<QList<QHostAddress>> systemInterfaceAddresses()
{
    QList<QList<QHostAddress>> out;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        QList<QHostAddress> addresses;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress a = entry.ip();
            if (a.isLoopback() || a.isLinkLocal())
                continue;
            addresses.append(a);
        }
        if (!addresses.isEmpty())
            out.append(addresses);
    }
    return out;
}
} // namespace

QString serverStateName(ServerState state)
{
    switch (state) {
    case ServerState::stopped: return QStringLiteral("stopped");
    case ServerState::starting: return QStringLiteral("starting");
    case ServerState::waitingForClient: return QStringLiteral("waitingForClient");
    case ServerState::clientConnected: return QStringLiteral("clientConnected");
    case ServerState::error: return QStringLiteral("error");
    }
    return {};
}

ServerService::ServerService(QObject *parent) : ServerService(Options{}, parent) {}

ServerService::ServerService(Options options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : Clock::system()),
      m_usage(m_options.dataUsage ? m_options.dataUsage : &DataUsage::instance())
{
    qRegisterMetaType<tw::MouseEvent>();
    m_helloTimer = m_clock->createTimer(this);
    connect(m_helloTimer, &Timer::timeout, this, &ServerService::checkHelloDeadlines);
}

ServerService::~ServerService()
{
    m_disposed = true;
    ++m_startGeneration;
    if (m_client)
        m_client->abort();
}

void ServerService::setState(ServerState state)
{
    m_state = state;
    emit changed();
}

QString ServerService::chooseLocalIP(const QList<QList<QHostAddress>> &interfaces)
{
    for (const auto &addresses : interfaces) {
        for (const QHostAddress &a : addresses) {
            const QString text = a.toString();
            if (text.startsWith(QLatin1String("192.168.")) || text.startsWith(QLatin1String("10.")))
                return text;
        }
    }
    if (!interfaces.isEmpty() && !interfaces.first().isEmpty())
        return interfaces.first().first().toString();
    return QStringLiteral("0.0.0.0");
}

QString ServerService::pickLocalIP()
{
    const auto interfaces =
        m_options.interfaceAddresses ? m_options.interfaceAddresses() : systemInterfaceAddresses();
    return chooseLocalIP(interfaces);
}

QCoro::Task<> ServerService::start(int retryCount)
{
    QPointer<ServerService> self(this);
    const quint64 generation = ++m_startGeneration;

    co_await stopInternal();
    if (!self || m_disposed || generation != m_startGeneration)
        co_return;

    setState(ServerState::starting);
    m_errorMessage.clear();
    m_usage->reset();
    m_localIP = pickLocalIP();

    QString error;
    QAbstractSocket::SocketError code = QAbstractSocket::UnknownSocketError;

    m_listener = new QTcpServer(this);
    if (!m_listener->listen(m_options.bindAddress, m_options.controlPort)) {
        error = m_listener->errorString();
        code = m_listener->serverError();
    } else {
        // QTcpServer retries a refused accept at once, forever, when the
        // process is out of descriptors (EMFILE): a busy loop that never
        // answers. Connections are taken here instead, where that is seen.
        m_listener->pauseAccepting();
        m_acceptNotifier = new QSocketNotifier(m_listener->socketDescriptor(), QSocketNotifier::Read, m_listener);
        connect(m_acceptNotifier, &QSocketNotifier::activated, this, &ServerService::acceptPending);
        m_udp = new QUdpSocket(this);
        if (m_udp->bind(m_options.bindAddress, m_options.eventPort)) {
            m_udp->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kUdpReceiveBuffer);
            connect(m_udp, &QUdpSocket::readyRead, this, &ServerService::onDatagrams);
        } else {
            error = m_udp->errorString();
            code = m_udp->error();
        }
    }

    if (!error.isEmpty()) {
        if (isBusyPort(code) && retryCount < kMaxRetries) {
            const int n = retryCount + 1;
            const int waitMs = 500 * n;
            twLog(kServer, QStringLiteral("Port busy (attempt %1/5) — retrying in %2ms...").arg(n).arg(waitMs));
            co_await m_clock->sleep(waitMs);
            if (!self || m_disposed || generation != m_startGeneration)
                co_return;
            co_await start(n);
            co_return;
        }
        if (isBusyPort(code)) {
            m_errorMessage = QStringLiteral("Port 52001 is still in use.\nWait a few seconds and tap Restart, or reboot the app.");
        } else {
            m_errorMessage = QStringLiteral("Failed to start server.\n") + error;
        }
        // With the event port missing, input is dead: a control listener left
        // open would let a phone "connect" to a server that cannot serve it.
        closeListener();
        setState(ServerState::error);
        co_return;
    }

    if (m_options.fileServerFactory) {
        std::unique_ptr<FileServerControl> fileServer = m_options.fileServerFactory();
        if (!fileServer) {
            twLog(kServer, QStringLiteral("File transfer server failed to start: no server"));
        } else {
            fileServer->allowClient(QString());
            FileServerControl *raw = fileServer.get();
            m_fileServer = std::move(fileServer);
            const QString fileError = co_await raw->start();
            if (!self || m_disposed || generation != m_startGeneration)
                co_return;
            if (!fileError.isEmpty()) {
                twLog(kServer, QStringLiteral("File transfer server failed to start: ") + fileError);
                m_fileServer.reset();
            } else if (!m_clientAddress.isEmpty()) {
                // A phone completed its handshake while the file server was starting.
                m_fileServer->allowClient(m_clientAddress, m_clientKeyId);
            }
        }
    }

    twLog(kServer, QStringLiteral("Listening on ") + m_localIP);
    // A phone that completed its handshake while we were starting stays connected.
    setState(m_state == ServerState::clientConnected && !m_clientAddress.isEmpty() ? ServerState::clientConnected
                                                                                    : ServerState::waitingForClient);
}

QCoro::Task<> ServerService::stop()
{
    ++m_startGeneration;
    co_await stopInternal();
}

QCoro::Task<> ServerService::stopInternal()
{
    QPointer<ServerService> self(this);
    // Input not yet delivered goes with the server; the phone's leaving does not.
    m_pendingEvents.clear();
    dropClient();
    if (m_udp) {
        m_udp->disconnect(this);
        m_udp->close();
        m_udp->deleteLater();
        m_udp = nullptr;
    }
    if (m_fileServer) {
        std::unique_ptr<FileServerControl> fileServer = std::move(m_fileServer);
        co_await fileServer->stop();
        if (!self)
            co_return;
    }
    closeListener();
    co_await m_clock->sleep(200);
    if (!self)
        co_return;
    if (m_state != ServerState::stopped)
        setState(ServerState::stopped);
}

void ServerService::closeListener()
{
    if (m_acceptRetry)
        m_acceptRetry->stop();
    m_acceptPaused = false;
    if (m_acceptNotifier) {
        m_acceptNotifier->setEnabled(false);
        m_acceptNotifier->disconnect(this);
        m_acceptNotifier = nullptr; // goes with the listener
    }
    if (!m_listener)
        return;
    m_listener->disconnect(this);
    m_listener->close();
    // Accepted but unanswered connections live under the listener (those
    // still greeting under its greeter) and go with it; their end is no
    // phone leaving.
    if (m_greeter)
        m_greeter->disconnect(this);
    m_greeter = nullptr;
    for (QTcpSocket *socket : m_listener->findChildren<QTcpSocket *>())
        socket->disconnect(this);
    m_listener->deleteLater();
    m_listener = nullptr;
    m_connections.clear();
    m_helloTimer->stop();
    m_refusingBurst = false;
    clearPendingApproval();
}

void ServerService::dispose()
{
    if (m_disposed)
        return;
    stop(); // not awaited: runs on by itself
    m_disposed = true;
    disconnect(this, &ServerService::changed, nullptr, nullptr);
    disconnect(this, &ServerService::mouseEvent, nullptr, nullptr);
}


void ServerService::onDatagrams()
{
    if (!m_udp)
        return;
    int accepted = 0;
    ++m_readNotifications;
    const QHostAddress client(m_clientAddress);
    while (m_udp && m_udp->hasPendingDatagrams()) {
        if (m_udp->pendingDatagramSize() > m_options.maxDatagramBytes) {
            // No input event is anywhere near this: dropped unread.
            m_udp->readDatagram(nullptr, 0);
            continue;
        }
        const QNetworkDatagram datagram = m_udp->receiveDatagram();
        if (!datagram.isValid()) {
            twLog(kUdp, QStringLiteral("UDP receive error: ") + m_udp->errorString());
            return;
        }
        if (m_state != ServerState::clientConnected || m_clientAddress.isEmpty()
            || !datagram.senderAddress().isEqual(client, QHostAddress::TolerantConversion))
            continue;
        // A paired phone's datagrams are opened before anything reads them:
        // its address alone proves nothing on a shared network.
        QByteArray plain;
        if (m_opener) {
            const sealed::OpenResult opened = m_opener->open(datagram.data(), &plain);
            if (opened != sealed::OpenResult::opened) {
                noteDropped(QString::fromLatin1(sealed::openResultName(opened)));
                continue;
            }
        } else {
            plain = datagram.data();
        }
        QString error;
        const std::optional<MouseEvent> event = MouseEvent::decode(plain, &error);
        if (!event) {
            noteParseError(error);
            continue;
        }
        m_usage->addReceived(datagram.data().size());
        publish(*event);
        ++accepted;
        m_largestBatch = std::max(m_largestBatch, accepted);
        if (accepted >= kMaxDatagramsPerRead)
            return; // the rest wait for the next read notification
    }
}

void ServerService::noteParseError(const QString &error)
{
    noteBurst(m_parseErrors, error);
}

void ServerService::noteDropped(const QString &why)
{
    ++m_droppedDatagrams;
    noteBurst(m_drops, why);
}

void ServerService::noteBurst(Burst &burst, const QString &detail)
{
    // The first of a burst is logged as it is; the rest are counted and
    // said in one line when the burst has passed (or every few seconds while
    // it goes on), so a flood from the phone's address cannot flood the log.
    const qint64 now = m_clock->monotonicMs();
    if (!burst.timer) {
        burst.timer = m_clock->createTimer(this);
        burst.timer->setSingleShot(false);
        connect(burst.timer, &Timer::timeout, this, [this, &burst] { checkBurst(burst); });
    }
    if (!burst.timer->isActive()) {
        twLog(kUdp, burst.line + detail);
        burst.unlogged = 0;
        burst.sinceCheck = 0;
        burst.summaryMs = now;
        burst.timer->start(kParseErrorQuietMs);
        return;
    }
    ++burst.unlogged;
    ++burst.sinceCheck;
    burst.last = detail;
}

void ServerService::checkBurst(Burst &burst)
{
    const qint64 now = m_clock->monotonicMs();
    const bool quiet = burst.sinceCheck == 0;
    burst.sinceCheck = 0;
    if (burst.unlogged > 0 && (quiet || now - burst.summaryMs >= kParseErrorSummaryMs)) {
        twLog(kUdp, burst.line + QStringLiteral("%1 more in %2 s, the last: ")
                                     .arg(burst.unlogged)
                                     .arg(std::max<qint64>(1, (now - burst.summaryMs + 500) / 1000))
                        + burst.last);
        burst.unlogged = 0;
        burst.summaryMs = now;
    }
    if (quiet)
        burst.timer->stop();
}

void ServerService::publish(std::optional<MouseEvent> event)
{
    m_pendingEvents.append(std::move(event));
    if (m_flushPosted)
        return;
    m_flushPosted = true;
    QMetaObject::invokeMethod(this, &ServerService::flushEvents, Qt::QueuedConnection);
}

void ServerService::flushEvents()
{
    m_flushPosted = false;
    const QList<std::optional<MouseEvent>> events = std::exchange(m_pendingEvents, {});
    for (const std::optional<MouseEvent> &e : events) {
        if (m_disposed)
            return;
        if (e)
            emit mouseEvent(*e);
        else
            emit clientLeft();
    }
}

} // namespace tw
