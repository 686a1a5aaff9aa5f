#include "desktop/discovery_service.h"

#include "core/address_text.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/utf8.h"
#include "protocol/input_protocol.h"

#include <QHostInfo>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <exception>

namespace tw {

namespace {
constexpr int retryMs = 3000;
// A read notification answers at most this many probes; the rest wait in the
// socket's queue for the next notification.
constexpr int maxProbesPerRead = 64;

void log(const QString &text)
{
    twLog(QStringLiteral("Discovery: "), text);
}
} // namespace

DiscoveryService::DiscoveryService(quint16 port, Clock *clock, QObject *parent)
    : QObject(parent), m_port(port), m_clock(clock ? clock : Clock::system())
{
    m_retry = m_clock->createTimer(this);
    m_retry->setSingleShot(true);
    QObject::connect(m_retry, &Timer::timeout, this, &DiscoveryService::_bind);
}

DiscoveryService::~DiscoveryService()
{
    stop();
}

bool DiscoveryService::isRetryPending() const
{
    return m_retry->isActive();
}

void DiscoveryService::start(std::function<bool()> isServerRunning)
{
    m_isServerRunning = std::move(isServerRunning);
    if (!m_socket)
        _bind();
}

void DiscoveryService::stop()
{
    m_retry->stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->close();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
}

void DiscoveryService::_bind()
{
    m_retry->stop();
    auto *socket = new QUdpSocket(this);
    // Address reuse on (SO_REUSEADDR), port reuse off.
    if (!socket->bind(QHostAddress::AnyIPv4, m_port, QAbstractSocket::ShareAddress)) {
        log(QStringLiteral("BIND FAILED (%1) — retrying in 3s").arg(socket->errorString()));
        delete socket;
        m_retry->start(retryMs);
        return;
    }
    socket->setSocketOption(QAbstractSocket::MulticastTtlOption, 1);
    log(QStringLiteral("bound on :%1").arg(m_port));
    m_socket = socket;
    QObject::connect(socket, &QUdpSocket::readyRead, this, &DiscoveryService::_onPacket);
}

bool DiscoveryService::allowReply(const QString &address)
{
    const qint64 now = m_clock->monotonicMs();
    if (m_replyWindows.size() > 4096) {
        // Forged sources are endless; only the last second matters.
        m_replyWindows.removeIf([now](const auto &it) { return now - it.value().startMs >= 1000; });
    }
    ReplyWindow &window = m_replyWindows[address];
    if (now - window.startMs >= 1000)
        window = ReplyWindow{now, 0, false};
    if (window.replies >= maxRepliesPerSecond) {
        if (!window.logged)
            log(QStringLiteral("too many probes from %1 — not answering for a moment").arg(address));
        window.logged = true;
        return false;
    }
    ++window.replies;
    return true;
}

void DiscoveryService::_onPacket()
{
    for (int handled = 0; handled < maxProbesPerRead; ++handled) {
        if (!m_socket || !m_socket->hasPendingDatagrams())
            return;
        const QNetworkDatagram datagram = m_socket->receiveDatagram();
        if (!datagram.isValid())
            return;
        try {
            const QByteArray payload = datagram.data();
            if (!discovery::isProbe(payload)) {
                if (!decodeUtf8Strict(payload))
                    log(QStringLiteral("error handling packet: invalid UTF-8 from %1")
                            .arg(dottedAddress(datagram.senderAddress())));
                continue;
            }
            if (!allowReply(dottedAddress(datagram.senderAddress())))
                continue;
            const bool running = m_isServerRunning ? m_isServerRunning() : true;
            const QByteArray reply = discovery::replyDatagram(QHostInfo::localHostName(), discovery::localPlatform(),
                                                              control::controlPort, running);
            if (!m_socket)
                continue;
            const QHostAddress to = datagram.senderAddress();
            const quint16 toPort = quint16(datagram.senderPort());
            if (m_socket->writeDatagram(reply, to, toPort) < 0) {
                log(QStringLiteral("error handling packet: ") + m_socket->errorString());
                continue;
            }
            log(QStringLiteral("replied running=%1 to %2:%3")
                    .arg(running ? QStringLiteral("true") : QStringLiteral("false"), dottedAddress(to))
                    .arg(toPort));
        } catch (const std::exception &e) {
            log(QStringLiteral("error handling packet: ") + QString::fromUtf8(e.what()));
        } catch (...) {
            log(QStringLiteral("error handling packet: unknown error"));
        }
    }
}

} // namespace tw
