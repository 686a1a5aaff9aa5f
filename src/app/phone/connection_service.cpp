#include "phone/connection_service.h"

#include "core/clock.h"
#include "core/first_event.h"
#include "core/log.h"
#include "models/app_settings.h"
#include "phone/sound_control.h"
#include "platform/tcp_keepalive.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <qcoro/qcorosignal.h>

namespace tw {

namespace detail {

// The sockets and waiting slots of one connect() attempt. It is created
// without a parent: while an attempt runs, its coroutine owns it (so a newer
// attempt can never free it under the older one's feet); once connected, the
// service owns it.
class ControlLink : public QObject {
    Q_OBJECT
public:
    // How each of the two waits ended (their FirstEvent outcome).
    enum Outcome { ok, failed, timedOut, abandoned };

    ControlLink(quint64 attempt, QString ip, Clock *clock) : attempt(attempt), ip(std::move(ip))
    {
        tcp = new QTcpSocket(this);
        // Each chunk is one message; this bounds what one read can bring in.
        tcp->setReadBufferSize(64 * 1024);
        timer = clock->createTimer(this);
        timer->setSingleShot(true);
        QObject::connect(timer, &Timer::timeout, this, [this] {
            if (!connected.isDone())
                connected.finish(QString(), timedOut);
            else
                replied.finish(QString(), timedOut);
        });
    }

    void cancel()
    {
        cancelled = true;
        connected.finish(QString(), abandoned);
        replied.finish(QString(), abandoned);
    }

    static bool isOk(const FirstEvent &wait) { return wait.isDone() && wait.outcome() == ok; }

    void releaseSockets()
    {
        timer->stop();
        readerAttached = false;
        if (tcp) {
            tcp->disconnect();
            tcp->abort();
            tcp->deleteLater();
            tcp = nullptr;
        }
        if (udp) {
            udp->close();
            udp->deleteLater();
            udp = nullptr;
        }
    }

    const quint64 attempt;
    const QString ip;
    QTcpSocket *tcp = nullptr;
    QUdpSocket *udp = nullptr;
    Timer *timer = nullptr;
    FirstEvent connected; // text: the socket's error when failed
    FirstEvent replied;   // text: the reply when ok, the socket's error when failed
    bool readerAttached = false;
    bool peerGone = false;    // the server closed after replying but before we were connected
    bool established = false; // connect() finished successfully; the service owns it now
    bool cancelled = false;
};

} // namespace detail

using detail::ControlLink;

QString toString(ConnectionState state)
{
    switch (state) {
    case ConnectionState::disconnected: return QStringLiteral("ConnectionState.disconnected");
    case ConnectionState::connecting: return QStringLiteral("ConnectionState.connecting");
    case ConnectionState::connected: return QStringLiteral("ConnectionState.connected");
    case ConnectionState::error: return QStringLiteral("ConnectionState.error");
    }
    return {};
}

ConnectionService::ConnectionService(QObject *parent) : ConnectionService(Options{}, parent) {}

ConnectionService::ConnectionService(Options options, QObject *parent)
    : QObject(parent), m_options(options), m_clock(options.clock ? options.clock : Clock::system())
{
}

ConnectionService::~ConnectionService()
{
    ++m_attempt;
    if (ControlLink *link = m_link) {
        m_link = nullptr;
        link->releaseSockets();
        if (link->established)
            link->deleteLater();
        else
            link->cancel(); // its connect() wakes up, sees us gone and frees it
    }
}

void ConnectionService::_log(const QString &message) const
{
    twLogTimed(m_clock, QStringLiteral("[TW-CLIENT"), message);
}

void ConnectionService::_setState(ConnectionState state)
{
    _log(QStringLiteral("state: %1 → %2").arg(toString(m_state), toString(state)));
    m_state = state;
    emit changed();
}

quint16 ConnectionService::eventLocalPort() const
{
    return m_link && m_link->udp ? m_link->udp->localPort() : 0;
}

// ---- connect ----

void ConnectionService::_supersede()
{
    ControlLink *old = m_link;
    if (!old)
        return;
    m_link = nullptr;
    if (old->established) {
        // A connect() while connected replaces the connection outright.
        _log(QStringLiteral("connect() replaces the connection to ") + m_serverIp);
        old->releaseSockets();
        old->deleteLater();
        m_serverIp.clear();
        m_serverName.clear();
        if (SoundControl *sound = SoundControl::instance())
            sound->onDisconnected();
    } else {
        // Still running: it releases its own sockets when it wakes up.
        old->cancel();
    }
}

namespace {
// Frees an attempt's link; safe after the service itself is gone.
void abandon(ControlLink *link)
{
    link->releaseSockets();
    link->deleteLater();
}
} // namespace

QCoro::Task<bool> ConnectionService::connect(QString ip)
{
    QPointer<ConnectionService> self(this);
    _supersede();
    const quint64 attempt = ++m_attempt;
    auto *link = new ControlLink(attempt, ip, m_clock);
    m_link = link;

    QTcpSocket *tcp = link->tcp;
    QObject::connect(tcp, &QTcpSocket::connected, link, [link] {
        if (link->connected.finish(QString(), ControlLink::ok))
            link->timer->stop();
    });
    QObject::connect(tcp, &QTcpSocket::readyRead, this, [this, link] { _onControlData(link); });
    QObject::connect(tcp, &QTcpSocket::errorOccurred, this, [this, link] { _onControlError(link); });
    QObject::connect(tcp, &QTcpSocket::disconnected, this, [this, link] { _onControlClosed(link); });

    _log(QStringLiteral("connect() called ip=") + ip);
    _setState(ConnectionState::connecting);
    if (!self || !_isCurrent(attempt)) {
        abandon(link);
        co_return false;
    }
    m_errorMessage.clear();

    const Failure failure = co_await _handshake(link);
    if (!self || !_isCurrent(attempt) || failure.kind == Failure::superseded) {
        if (self)
            _log(QStringLiteral("connect() to %1 abandoned").arg(ip));
        abandon(link);
        co_return false;
    }

    if (failure.kind != Failure::none) {
        switch (failure.kind) {
        case Failure::timeout:
            _log(QStringLiteral("TIMEOUT"));
            m_errorMessage = QStringLiteral("Timed out — is the PC app running?");
            break;
        case Failure::socket:
            _log(QStringLiteral("SOCKET EXCEPTION: ") + failure.text);
            m_errorMessage = QStringLiteral("Cannot reach %1 — %2").arg(ip, failure.text);
            break;
        default:
            _log(QStringLiteral("ERROR: ") + failure.text);
            _log(failure.where);
            m_errorMessage = failure.text;
            break;
        }
        _setState(ConnectionState::error);
        if (self && _isCurrent(attempt))
            _cleanup();
        abandon(link);
        co_return false;
    }

    link->established = true;
    _setState(ConnectionState::connected);
    if (!self)
        co_return false;
    _log(QStringLiteral("Connection complete ✓"));
    if (!_isCurrent(attempt) || m_state != ConnectionState::connected)
        co_return false; // a listener already moved on

    if (link->peerGone) {
        _onServerDisconnected(link);
        co_return false;
    }

    const AppSettings settings = AppSettings::load(m_options.preferences);
    if (settings.soundEnabled) {
        if (SoundControl *sound = SoundControl::instance())
            sound->onConnected(m_serverIp);
    }
    co_return true;
}

QCoro::Task<ConnectionService::Failure> ConnectionService::_handshake(ControlLink *link)
{
    QPointer<ConnectionService> self(this);
    const quint64 attempt = link->attempt;
    auto gone = [&] { return !self || !_isCurrent(attempt) || link->cancelled; };

    _log(QStringLiteral("Opening TCP socket to %1:%2").arg(link->ip).arg(m_options.controlPort));
    link->timer->start(connectTimeoutMs);
    link->tcp->connectToHost(link->ip, m_options.controlPort);
    co_await link->connected.wait();
    if (gone())
        co_return Failure{Failure::superseded, {}, {}};
    if (link->connected.outcome() == ControlLink::timedOut)
        co_return Failure{Failure::socket, QStringLiteral("Connection timed out"), {}};
    if (link->connected.outcome() != ControlLink::ok)
        co_return Failure{Failure::socket, link->connected.result(), {}};

    _log(QStringLiteral("Socket opened localPort=%1").arg(link->tcp->localPort()));
    // Probes are empty segments: nothing changes in what the desktop reads.
    if (!enableKeepAlive(link->tcp, keepAliveIdleSeconds, keepAliveIntervalSeconds, keepAliveProbes)
        || !setUserTimeout(link->tcp, unacknowledgedLimitMs))
        _log(QStringLiteral("Keep-alive not available: a lost link shows only when the desktop closes"));
    link->readerAttached = true;
    _log(QStringLiteral("Single TCP subscription attached"));
    if (link->tcp->bytesAvailable() > 0)
        _onControlData(link);

    if (link->tcp->write(control::helloV1.toUtf8()) < 0)
        co_return Failure{Failure::socket, link->tcp->errorString(), {}};
    link->tcp->flush();
    _log(QStringLiteral("Hello sent, waiting for response..."));

    if (!link->replied.isDone())
        link->timer->start(replyTimeoutMs);
    co_await link->replied.wait();
    if (gone())
        co_return Failure{Failure::superseded, {}, {}};
    link->timer->stop();
    if (link->replied.outcome() == ControlLink::timedOut)
        co_return Failure{Failure::timeout, QStringLiteral("Server did not respond"), {}};
    if (link->replied.outcome() != ControlLink::ok)
        co_return Failure{Failure::socket, link->replied.result(), {}};

    const QString response = link->replied.result();
    _log(QStringLiteral("Handshake response: \"%1\"").arg(response));
    if (!response.startsWith(control::ok))
        co_return Failure{Failure::other, QStringLiteral("Exception: Bad handshake response: ") + response,
                          QStringLiteral("at connect(), handshake check")};

    m_serverName = response.mid(control::ok.size());
    m_serverIp = link->ip;
    _log(QStringLiteral("Handshake OK — server=\"%1\"").arg(m_serverName));

    auto *udp = new QUdpSocket(link);
    if (!udp->bind(QHostAddress::AnyIPv4, 0)) {
        const QString error = udp->errorString();
        delete udp;
        co_return Failure{Failure::other, QStringLiteral("Could not bind the event socket: ") + error,
                          QStringLiteral("at connect(), event socket bind")};
    }
    link->udp = udp;
    _log(QStringLiteral("UDP bound on port %1").arg(udp->localPort()));
    co_return Failure{};
}

// ---- control-socket handlers ----

void ConnectionService::_onControlData(ControlLink *link)
{
    if (!link->readerAttached || !link->tcp)
        return;
    const QByteArray bytes = link->tcp->readAll();
    if (bytes.isEmpty())
        return;
    // Invalid UTF-8 becomes U+FFFD rather than an error.
    const QString text = QString::fromUtf8(bytes).trimmed();
    _log(QStringLiteral("TCP data received: \"%1\"").arg(text));
    if (link->replied.finish(text, ControlLink::ok))
        link->timer->stop();
}

void ConnectionService::_onControlError(ControlLink *link)
{
    if (!link->tcp)
        return;
    // Qt reports the peer's close as an error too; disconnected() handles it.
    if (link->tcp->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    const QString error = link->tcp->errorString();
    if (link->connected.finish(error, ControlLink::failed)) {
        link->timer->stop();
        return;
    }
    if (link->readerAttached)
        _log(QStringLiteral("TCP onError: ") + error);
    if (ControlLink::isOk(link->replied))
        _onServerDisconnected(link);
    else if (link->replied.finish(error, ControlLink::failed))
        link->timer->stop();
}

void ConnectionService::_onControlClosed(ControlLink *link)
{
    if (!link->readerAttached)
        return;
    _log(QStringLiteral("TCP onDone — server closed connection"));
    _onServerDisconnected(link);
}

void ConnectionService::_onServerDisconnected(ControlLink *link)
{
    if (link != m_link)
        return;
    if (m_state != ConnectionState::connected) {
        // Replied and left before connect() finished: it notices on its way out.
        if (ControlLink::isOk(link->replied))
            link->peerGone = true;
        return;
    }
    QPointer<ConnectionService> self(this);
    _log(QStringLiteral("Server disconnected"));
    _cleanup();
    m_errorMessage = QStringLiteral("Server disconnected");
    _setState(ConnectionState::error);
    if (!self)
        return;
    if (SoundControl *sound = SoundControl::instance())
        sound->onDisconnected();
}

// ---- disconnect and clean-up ----

QCoro::Task<> ConnectionService::disconnect()
{
    QPointer<ConnectionService> self(this);
    _log(QStringLiteral("disconnect() called"));
    ++m_attempt; // a connect() still running gives up quietly
    // Until the TCP connect has completed there is no connection to say goodbye on.
    if (m_link && m_link->tcp && ControlLink::isOk(m_link->connected)) {
        QTcpSocket *tcp = m_link->tcp;
        if (tcp->state() != QAbstractSocket::ConnectedState) {
            _log(QStringLiteral("Could not send BYE: ")
                 + (tcp->error() == QAbstractSocket::UnknownSocketError ? QStringLiteral("socket is not connected")
                                                                         : tcp->errorString()));
        } else if (tcp->write(control::bye.toUtf8()) < 0) {
            _log(QStringLiteral("Could not send BYE: ") + tcp->errorString());
        } else {
            tcp->flush();
            _log(QStringLiteral("BYE sent"));
        }
    }
    _cleanup();
    if (SoundControl *sound = SoundControl::instance())
        sound->onDisconnected();
    if (!self)
        co_return;
    _setState(ConnectionState::disconnected);
}

void ConnectionService::dispose()
{
    _log(QStringLiteral("dispose()"));
    ++m_attempt;
    _cleanup();
    QObject::disconnect(this, &ConnectionService::changed, nullptr, nullptr);
}

void ConnectionService::_cleanup()
{
    ControlLink *link = m_link;
    auto yes = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    _log(QStringLiteral("_cleanup() sub=%1 socket=%2 udp=%3")
             .arg(yes(link && link->readerAttached), yes(link && link->tcp), yes(link && link->udp)));
    if (link) {
        m_link = nullptr;
        link->releaseSockets();
        if (link->established)
            link->deleteLater();
        else
            link->cancel();
    }
    m_serverIp.clear();
    m_serverName.clear();
    _log(QStringLiteral("_cleanup() done"));
}

// ---- event sending ----

void ConnectionService::_sendUDP(const QString &text)
{
    if (!m_link || !m_link->udp || m_serverIp.isEmpty())
        return;
    QHostAddress address;
    if (!address.setAddress(m_serverIp)) {
        _log(QStringLiteral("UDP send error: Invalid internet address ") + m_serverIp);
        return;
    }
    if (m_link->udp->writeDatagram(text.toUtf8(), address, m_options.eventPort) < 0)
        _log(QStringLiteral("UDP send error: ") + m_link->udp->errorString());
}

void ConnectionService::sendMove(double dx, double dy) { _sendUDP(TWProtocol::movePacket(dx, dy)); }
void ConnectionService::sendClick(const QString &button) { _sendUDP(TWProtocol::clickPacket(button)); }
void ConnectionService::sendButtonDown() { _sendUDP(TWProtocol::buttonDownPacket); }
void ConnectionService::sendButtonUp() { _sendUDP(TWProtocol::buttonUpPacket); }
void ConnectionService::sendScroll(double dx, double dy) { _sendUDP(TWProtocol::scrollPacket(dx, dy)); }
void ConnectionService::sendScrollEnd(double vx, double vy) { _sendUDP(TWProtocol::scrollEndPacket(vx, vy)); }
void ConnectionService::sendZoom(double delta) { _sendUDP(TWProtocol::zoomPacket(delta)); }
void ConnectionService::sendKey(const QString &key, const QStringList &modifiers)
{
    _sendUDP(TWProtocol::keyPacket(key, modifiers));
}
void ConnectionService::sendKeyDown() { _sendUDP(TWProtocol::shiftDownPacket); }
void ConnectionService::sendKeyUp() { _sendUDP(TWProtocol::shiftUpPacket); }

} // namespace tw

#include "connection_service.moc"
