/*
 * Runs the phone's link to one desktop: a TLS control connection carries the hello, the optional
 * pairing and the admission, and sealed UDP datagrams then carry input events. connect()
 * supersedes any earlier link, builds a ControlLink and awaits _handshake, which may hand over to
 * _pair. Those coroutines sleep on the link's FirstEvent waits, and the socket handlers finish
 * them as data, errors or the close arrive. An attempt counter marks stale coroutines: connect,
 * disconnect, dispose and the destructor each bump it, and every resumption checks it together
 * with a QPointer to the service.
 */
#include "phone/connection_service.h"

#include "core/clock.h"
#include "core/first_event.h"
#include "core/log.h"
#include "models/app_settings.h"
#include "phone/paired_desktops.h"
#include "phone/sound_control.h"
#include "platform/tcp_keepalive.h"
#include "protocol/secure_control.h"
#include "security/channel.h"
#include "security/identity.h"
#include "security/pairing.h"
#include "security/sealed_datagram.h"

#include <QHostAddress>
#include <QPointer>
#include <QSslSocket>
#include <QSysInfo>
#include <QUdpSocket>
#include <optional>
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
    // How each wait ended (their FirstEvent outcome).
    enum Outcome { ok, failed, timedOut, abandoned, malformed };

    ControlLink(quint64 attempt, QString ip, Clock *clock) : attempt(attempt), ip(std::move(ip))
    {
        tcp = new QSslSocket(this);
        // Messages are short lines; this bounds what one read can bring in.
        tcp->setReadBufferSize(64 * 1024);
        // One timer serves both timed waits. Before TLS is up its timeout ends connected, and
        // afterwards it ends answered. decided is never timed.
        timer = clock->createTimer(this);
        timer->setSingleShot(true);
        // Only the connect and the first answer are timed: the person at the
        // desktop may take a minute to allow this phone.
        QObject::connect(timer, &Timer::timeout, this, [this] {
            if (!connected.isDone())
                connected.finish(QString(), timedOut);
            else
                answered.finish(QString(), timedOut);
        });
    }

    void cancel()
    {
        // Each of the three waits is asked to finish as abandoned, so a coroutine asleep on any of
        // them resumes and its gone() check sees cancelled.
        cancelled = true;
        connected.finish(QString(), abandoned);
        answered.finish(QString(), abandoned);
        decided.finish(QString(), abandoned);
    }

    // This is true only for a wait that has ended, and ended with ok.
    static bool isOk(const FirstEvent &wait) { return wait.isDone() && wait.outcome() == ok; }

    // The wait now open, if any.
    FirstEvent *waiting()
    {
        // The order follows the handshake: first the TLS connect, then the answer to the hello,
        // then the decision, but only when the answer was Pair.
        if (!connected.isDone())
            return &connected;
        if (!answered.isDone())
            return &answered;
        if (expectDecision && !decided.isDone())
            return &decided;
        return nullptr;
    }

    void releaseSockets()
    {
        // The reader is detached before the sockets go, so handler calls still queued for this
        // link return early. tcp->disconnect() drops every signal connection before abort(), so
        // abort's own signals reach no handler. deleteLater is used because this can run inside a
        // socket handler, for example _onControlData, then _onServerDisconnected, then _cleanup.
        // The null checks make a second call, such as abandon after _cleanup, harmless.
        timer->stop();
        readerAttached = false;
        sealer.reset();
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
    QSslSocket *tcp = nullptr;
    QUdpSocket *udp = nullptr;
    Timer *timer = nullptr;
    FirstEvent connected; // TLS up; text: the socket's error when failed
    FirstEvent answered;  // the answer to the hello (in first)
    FirstEvent decided;   // after pairing: the desktop's decision (in second)
    // Keeps partial lines across readyRead calls and yields one message at a time.
    secure::LineReader reader;
    // Set once, when the first message arrives; it is read only after answered ended with ok.
    std::optional<secure::Message> first;
    std::optional<secure::Message> second;
    QByteArray desktopKeyId; // from the TLS handshake
    // Emplaced by _admit from the session key; every event datagram is sealed with it, and
    // releaseSockets drops it.
    std::optional<sealed::Sealer> sealer;
    bool readerAttached = false;
    bool expectDecision = false; // the answer was Pair
    bool admittedByPeer = false; // an Ok arrived
    bool peerGone = false;    // the server closed after admitting us but before we were connected
    bool established = false; // connect() finished successfully; the service owns it now
    bool cancelled = false;
};

} // namespace detail

using detail::ControlLink;

// Used in the state-change log lines. A value outside the enum gives an empty string.
QString toString(ConnectionState state)
{
    switch (state) {
    case ConnectionState::disconnected: return QStringLiteral("ConnectionState.disconnected");
    case ConnectionState::connecting: return QStringLiteral("ConnectionState.connecting");
    case ConnectionState::connected: return QStringLiteral("ConnectionState.connected");
    case ConnectionState::error: return QStringLiteral("ConnectionState.error");
    case ConnectionState::pairing: return QStringLiteral("ConnectionState.pairing");
    }
    return {};
}

ConnectionService::ConnectionService(QObject *parent) : ConnectionService(Options{}, parent) {}

// Without an injected clock the system clock is used; every timer of every link comes from
// m_clock.
ConnectionService::ConnectionService(Options options, QObject *parent)
    : QObject(parent), m_options(options), m_clock(options.clock ? options.clock : Clock::system())
{
}

ConnectionService::~ConnectionService()
{
    // The bump comes first. Inside this body the QPointer of a suspended coroutine still reads
    // non-null, so that coroutine learns it is stale from the attempt number.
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
    // changed is emitted even when the state does not change. A listener may start another attempt
    // or destroy the service, which is why callers re-check self and the attempt after this call.
    _log(QStringLiteral("state: %1 → %2").arg(toString(m_state), toString(state)));
    m_state = state;
    emit changed();
}

quint16 ConnectionService::eventLocalPort() const
{
    // This is 0 until _admit has bound the event socket, and 0 after clean-up.
    return m_link && m_link->udp ? m_link->udp->localPort() : 0;
}

// ---- connect ----

void ConnectionService::_supersede()
{
    ControlLink *old = m_link;
    if (!old)
        return;
    // Detaching first makes later handlers of the old link fail the link != m_link check in
    // _onServerDisconnected.
    m_link = nullptr;
    if (old->established) {
        // A connect() while connected replaces the connection outright.
        _log(QStringLiteral("connect() replaces the connection to ") + m_serverIp);
        old->releaseSockets();
        old->deleteLater();
        m_serverIp.clear();
        m_serverName.clear();
        m_serverKeyId.clear();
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
    // The QPointer turns null if the service is destroyed while this coroutine is suspended or
    // while a listener runs inside _setState.
    QPointer<ConnectionService> self(this);
    _supersede();
    const quint64 attempt = ++m_attempt;
    // m_link only points at the link. Until established is set, this coroutine frees it on every
    // exit through abandon.
    auto *link = new ControlLink(attempt, ip, m_clock);
    m_link = link;

    QSslSocket *tcp = link->tcp;
    // The certificates are self-signed: the desktop's key is checked against
    // the paired list instead, and an unknown one goes through pairing.
    QObject::connect(tcp, &QSslSocket::sslErrors, link, [link] {
        // The link may already have released its sockets when this handler runs.
        if (link->tcp)
            link->tcp->ignoreSslErrors();
    });
    QObject::connect(tcp, &QSslSocket::encrypted, link, [link] {
        // The timer is stopped only when finish() reports that it ended the wait here, so a wait
        // already ended by a timeout or a cancel is left alone.
        if (link->connected.finish(QString(), ControlLink::ok))
            link->timer->stop();
    });
    // These three handlers use the service as context and end with it; the two above use the link
    // as context.
    QObject::connect(tcp, &QTcpSocket::readyRead, this, [this, link] { _onControlData(link); });
    QObject::connect(tcp, &QTcpSocket::errorOccurred, this, [this, link] { _onControlError(link); });
    QObject::connect(tcp, &QTcpSocket::disconnected, this, [this, link] { _onControlClosed(link); });

    _log(QStringLiteral("connect() called ip=") + ip);
    _setState(ConnectionState::connecting);
    // A listener of changed may have destroyed the service or begun a newer connect(). Per-attempt
    // state is reset only after this check.
    if (!self || !_isCurrent(attempt)) {
        abandon(link);
        co_return false;
    }
    m_errorMessage.clear();
    m_targetIp = ip;
    m_keyChanged = false;
    _clearPairing();

    const Failure failure = co_await _handshake(link);
    // There are three reasons to give up quietly: the service is gone, a newer attempt is current,
    // or the handshake saw the link cancelled.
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
        case Failure::denied:
            _log(QStringLiteral("DENIED by the desktop"));
            m_errorMessage = QStringLiteral("The desktop did not allow this phone.");
            break;
        default:
            _log(QStringLiteral("ERROR: ") + failure.text);
            _log(failure.where);
            m_errorMessage = failure.text;
            break;
        }
        _clearPairing();
        // The error state comes before clean-up, so listeners see the message. The clean-up runs
        // only if they left this attempt current. abandon then frees the link whatever happened.
        _setState(ConnectionState::error);
        if (self && _isCurrent(attempt))
            _cleanup();
        abandon(link);
        co_return false;
    }

    // established is set before _setState. A _cleanup or _supersede started by a listener then
    // frees the link with deleteLater instead of cancelling it.
    link->established = true;
    _clearPairing();
    _setState(ConnectionState::connected);
    if (!self)
        co_return false;
    _log(QStringLiteral("Connection complete ✓"));
    if (!_isCurrent(attempt) || m_state != ConnectionState::connected)
        co_return false; // a listener already moved on

    // peerGone was set when the desktop closed after its Ok but before the state became connected.
    // Replaying the close now moves the state to error.
    if (link->peerGone) {
        _onServerDisconnected(link);
        co_return false;
    }

    // Settings are read fresh from the preferences, so the sound switch reflects the latest save.
    const AppSettings settings = AppSettings::load(m_options.preferences);
    if (settings.soundEnabled) {
        if (SoundControl *sound = SoundControl::instance())
            sound->onConnected(m_serverIp, m_serverKeyId);
    }
    co_return true;
}

namespace {
QString describe(const secure::Message &message)
{
    // Never the session key: the log is not a secret.
    if (const auto *ok = std::get_if<secure::Ok>(&message))
        return QStringLiteral("ok name=\"%1\"").arg(ok->name);
    if (std::holds_alternative<secure::Pair>(message))
        return QStringLiteral("pair");
    if (std::holds_alternative<secure::Denied>(message))
        return QStringLiteral("denied");
    if (std::holds_alternative<secure::Bye>(message))
        return QStringLiteral("bye");
    if (std::holds_alternative<secure::Hello>(message))
        return QStringLiteral("hello");
    // Any message not matched above is shown as reveal.
    return QStringLiteral("reveal");
}

// This is the text used both for a failed TLS handshake and for a close while TLS was still being
// set up.
const QString noSecureChannel =
    QStringLiteral("the desktop did not open a secure connection (is its Tarnwick up to date?)");
} // namespace

ConnectionService::Failure ConnectionService::_badResponse(const QString &what)
{
    // Kind other reaches connect()'s default branch, which logs text and where and shows the text.
    return {Failure::other, QStringLiteral("Exception: Bad handshake response: ") + what,
            QStringLiteral("at connect(), handshake check")};
}

QCoro::Task<ConnectionService::Failure> ConnectionService::_handshake(ControlLink *link)
{
    QPointer<ConnectionService> self(this);
    const quint64 attempt = link->attempt;
    // gone() reads self, the attempt and cancelled at the moment it is called, so it is checked
    // after each await.
    auto gone = [&] { return !self || !_isCurrent(attempt) || link->cancelled; };

    const Identity *identity = m_options.identity ? m_options.identity : Identity::process();
    if (!identity)
        co_return Failure{Failure::other, QStringLiteral("This phone has no key of its own; see the log"),
                          QStringLiteral("at connect(), identity")};

    _log(QStringLiteral("Opening TCP socket to %1:%2").arg(link->ip).arg(m_options.controlPort));
    channel::configureClient(link->tcp, *identity);
    // This one timeout covers both the TCP connect and the TLS handshake, because only encrypted
    // ends the wait with ok.
    link->timer->start(connectTimeoutMs);
    link->tcp->connectToHostEncrypted(link->ip, m_options.controlPort);
    co_await link->connected.wait();
    if (gone())
        co_return Failure{Failure::superseded, {}, {}};
    // A connect time-out is reported as kind socket, not timeout. The user therefore sees "Cannot
    // reach <ip> — Connection timed out", not the running-app hint.
    if (link->connected.outcome() == ControlLink::timedOut)
        co_return Failure{Failure::socket, QStringLiteral("Connection timed out"), {}};
    if (link->connected.outcome() != ControlLink::ok)
        co_return Failure{Failure::socket, link->connected.result(), {}};

    // The desktop's key id comes from the TLS handshake; without one there is nothing to pin or
    // pair against.
    link->desktopKeyId = channel::peerKeyId(link->tcp);
    if (link->desktopKeyId.isEmpty())
        co_return Failure{Failure::other, QStringLiteral("The desktop did not show a key"),
                          QStringLiteral("at connect(), TLS handshake")};
    _log(QStringLiteral("Socket opened localPort=%1, desktop key %2")
             .arg(link->tcp->localPort())
             .arg(shortKeyText(link->desktopKeyId)));
    // Probes are empty segments: nothing changes in what the desktop reads.
    if (!enableKeepAlive(link->tcp, keepAliveIdleSeconds, keepAliveIntervalSeconds, keepAliveProbes)
        || !setUserTimeout(link->tcp, unacknowledgedLimitMs))
        _log(QStringLiteral("Keep-alive not available: a lost link shows only when the desktop closes"));
    // Bytes that arrived before this point were left unread, because _onControlData returned
    // early, and no new readyRead will come for them. That is why they are pulled here.
    link->readerAttached = true;
    _log(QStringLiteral("Single TCP subscription attached"));
    if (link->tcp->bytesAvailable() > 0)
        _onControlData(link);

    // pinned means the key is on the paired list. Otherwise a paired entry found by address alone
    // means the same address now shows another key. That case keeps the old name for display and
    // sets m_keyChanged.
    const PairedDesktops paired = PairedDesktops::load(m_options.preferences);
    const bool pinned = paired.contains(link->desktopKeyId);
    if (const auto known = pinned ? paired.find(link->desktopKeyId) : paired.findByAddress(link->ip)) {
        m_pairingDesktopName = known->name;
        if (!pinned) {
            // Never trusted silently: the person compares a code again.
            m_keyChanged = true;
            _log(QStringLiteral("The desktop at %1 shows another key than when it was paired (%2, was %3)")
                     .arg(link->ip, shortKeyText(link->desktopKeyId), shortKeyText(known->keyId)));
        }
    }

    // The name is the configured one or the host name, cut to maxNameChars, and becomes "Phone"
    // when nothing is left.
    QString name = m_options.deviceName.isEmpty() ? QSysInfo::machineHostName() : m_options.deviceName;
    name = name.left(secure::maxNameChars);
    if (name.isEmpty())
        name = QStringLiteral("Phone");
    // Only a commitment to the phone's nonce goes in the hello; _pair sends the nonce itself in
    // Reveal after the desktop's nonce has arrived.
    const QByteArray phoneNonce = pairing::newNonce();
    const QByteArray hello = secure::encode(secure::Hello{name, pinned, pairing::commitment(phoneNonce)});
    if (link->tcp->write(hello) < 0)
        co_return Failure{Failure::socket, link->tcp->errorString(), {}};
    link->tcp->flush();
    _log(QStringLiteral("Hello sent (pinned=%1), waiting for response...")
             .arg(pinned ? QStringLiteral("true") : QStringLiteral("false")));

    // The early read above may already have finished answered, in which case no timer is started.
    if (!link->answered.isDone())
        link->timer->start(replyTimeoutMs);
    co_await link->answered.wait();
    if (gone())
        co_return Failure{Failure::superseded, {}, {}};
    link->timer->stop();
    // Only this time-out maps to kind timeout, which shows the "is the PC app running?" hint.
    if (link->answered.outcome() == ControlLink::timedOut)
        co_return Failure{Failure::timeout, QStringLiteral("Server did not respond"), {}};
    if (link->answered.outcome() == ControlLink::malformed)
        co_return _badResponse(link->answered.result());
    if (link->answered.outcome() != ControlLink::ok)
        co_return Failure{Failure::socket, link->answered.result(), {}};

    const secure::Message answer = *link->first;
    _log(QStringLiteral("Handshake response: \"%1\"").arg(describe(answer)));
    if (const auto *ok = std::get_if<secure::Ok>(&answer)) {
        // Admission without a code is only for a desktop this phone pinned.
        if (!pinned)
            co_return _badResponse(QStringLiteral("ok without pairing"));
        co_return _admit(link, ok->name, ok->sessionKey);
    }
    if (std::holds_alternative<secure::Denied>(answer))
        co_return Failure{Failure::denied, {}, {}};
    if (const auto *pair = std::get_if<secure::Pair>(&answer))
        co_return co_await _pair(link, pair->nonce, phoneNonce);
    co_return _badResponse(describe(answer));
}

QCoro::Task<ConnectionService::Failure> ConnectionService::_pair(ControlLink *link, QByteArray desktopNonce,
                                                                 QByteArray phoneNonce)
{
    QPointer<ConnectionService> self(this);
    const quint64 attempt = link->attempt;
    auto gone = [&] { return !self || !_isCurrent(attempt) || link->cancelled; };

    const Identity *identity = m_options.identity ? m_options.identity : Identity::process();
    // The phone reveals its nonce only now, after receiving the desktop's. The code shown for
    // comparison is derived from both keys and both nonces.
    if (link->tcp->write(secure::encode(secure::Reveal{phoneNonce})) < 0)
        co_return Failure{Failure::socket, link->tcp->errorString(), {}};
    link->tcp->flush();
    m_pairingCode = pairing::code(link->desktopKeyId, identity->keyId(), desktopNonce, phoneNonce);
    _log(QStringLiteral("Waiting for the desktop to allow this phone (code %1)").arg(m_pairingCode));
    // Entering pairing emits changed. A listener may supersede this attempt, so gone() is checked
    // before the untimed wait.
    _setState(ConnectionState::pairing);
    if (gone())
        co_return Failure{Failure::superseded, {}, {}};

    // No time limit: it ends with the answer, the connection's end or a cancel.
    co_await link->decided.wait();
    if (gone())
        co_return Failure{Failure::superseded, {}, {}};
    if (link->decided.outcome() == ControlLink::malformed)
        co_return _badResponse(link->decided.result());
    // failed covers a socket error and the desktop closing the connection; the wait's text, set in
    // _onServerDisconnected or _onControlError, becomes the shown message.
    if (link->decided.outcome() != ControlLink::ok)
        co_return Failure{Failure::other, link->decided.result(), QStringLiteral("at connect(), waiting for the desktop")};

    const secure::Message answer = *link->second;
    _log(QStringLiteral("Pairing answer: \"%1\"").arg(describe(answer)));
    if (const auto *ok = std::get_if<secure::Ok>(&answer))
        co_return _admit(link, ok->name, ok->sessionKey);
    if (std::holds_alternative<secure::Denied>(answer))
        co_return Failure{Failure::denied, {}, {}};
    co_return _badResponse(describe(answer));
}

ConnectionService::Failure ConnectionService::_admit(ControlLink *link, const QString &name, const QByteArray &sessionKey)
{
    link->sealer.emplace(sessionKey);
    // An unusable session key fails before anything is stored or bound.
    if (!link->sealer->isValid())
        return _badResponse(QStringLiteral("session key"));
    PairedDesktops paired = PairedDesktops::load(m_options.preferences);
    QString error;
    // A failure to store the pairing is only logged; the connection goes on.
    if (!paired.remember(link->desktopKeyId, name, link->ip, &error))
        _log(QStringLiteral("Could not store the paired desktop: ") + error);

    // These are set before the bind. If the bind fails, connect() clears them through _cleanup
    // while this attempt is current.
    m_serverName = name;
    m_serverIp = link->ip;
    m_serverKeyId = link->desktopKeyId;
    _log(QStringLiteral("Handshake OK — server=\"%1\"").arg(m_serverName));

    // The socket is parented to the link. Port 0 lets the system choose the local port, which
    // eventLocalPort then reports.
    auto *udp = new QUdpSocket(link);
    if (!udp->bind(QHostAddress::AnyIPv4, 0)) {
        const QString bindError = udp->errorString();
        delete udp;
        return Failure{Failure::other, QStringLiteral("Could not bind the event socket: ") + bindError,
                       QStringLiteral("at connect(), event socket bind")};
    }
    link->udp = udp;
    _log(QStringLiteral("UDP bound on port %1").arg(udp->localPort()));
    return Failure{};
}

void ConnectionService::_clearPairing()
{
    m_pairingCode.clear();
    m_pairingDesktopName.clear();
}

// ---- control-socket handlers ----

void ConnectionService::_onControlData(ControlLink *link)
{
    // Data is ignored until _handshake attaches the reader, and after the sockets are released.
    if (!link->readerAttached || !link->tcp)
        return;
    const QByteArray bytes = link->tcp->readAll();
    if (bytes.isEmpty())
        return;
    link->reader.feed(bytes);
    // A wait finished here may resume connect() at once, which may let go of
    // the link's sockets: checked before every further message.
    while (link->readerAttached && link->tcp) {
        secure::Message message;
        QString error;
        const secure::LineReader::Status status = link->reader.next(&message, &error);
        if (status == secure::LineReader::Status::needMore)
            return;
        // A line that cannot be parsed finishes the open wait as malformed, so connect() fails
        // with _badResponse and the reader's error text. Once connected it counts as a disconnect.
        // Either way, the rest of the buffer is left unread.
        if (status == secure::LineReader::Status::error) {
            _log(QStringLiteral("TCP data not understood: ") + error);
            if (FirstEvent *wait = link->waiting()) {
                if (wait->finish(error, ControlLink::malformed))
                    link->timer->stop();
            } else if (link->established) {
                // A desktop that speaks garbage is as good as gone.
                _onServerDisconnected(link);
            }
            return;
        }
        _log(QStringLiteral("TCP data received: \"%1\"").arg(describe(message)));
        if (std::holds_alternative<secure::Ok>(message))
            link->admittedByPeer = !link->answered.isDone() || (link->expectDecision && !link->decided.isDone());
        // The first message answers the hello; when it is Pair, the next one is taken as the
        // decision.
        if (!link->answered.isDone()) {
            link->first = message;
            link->expectDecision = std::holds_alternative<secure::Pair>(message);
            link->timer->stop();
            link->answered.finish(QString(), ControlLink::ok);
        } else if (link->expectDecision && !link->decided.isDone()) {
            link->second = message;
            link->decided.finish(QString(), ControlLink::ok);
        }
        // Anything later is only logged: the desktop has nothing more to say.
    }
}

void ConnectionService::_onControlError(ControlLink *link)
{
    if (!link->tcp)
        return;
    // Qt reports the peer's close as an error too; disconnected() handles it.
    if (link->tcp->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    QString error = link->tcp->errorString();
    if (link->tcp->error() == QAbstractSocket::SslHandshakeFailedError) {
        _log(QStringLiteral("TLS handshake failed: ") + error);
        error = noSecureChannel;
    }
    // While TLS is not yet up, the error ends that wait and nothing else.
    if (link->connected.finish(error, ControlLink::failed)) {
        link->timer->stop();
        return;
    }
    if (link->readerAttached)
        _log(QStringLiteral("TCP onError: ") + error);
    // After the desktop's Ok, an error counts as the desktop going away; before that, it fails
    // whichever wait is open.
    if (link->admittedByPeer) {
        _onServerDisconnected(link);
    } else if (FirstEvent *wait = link->waiting()) {
        if (wait->finish(error, ControlLink::failed))
            link->timer->stop();
    }
}

void ConnectionService::_onControlClosed(ControlLink *link)
{
    // Closed during the TLS handshake: a desktop that does not speak it.
    if (link->tcp && link->connected.finish(noSecureChannel, ControlLink::failed)) {
        link->timer->stop();
        return;
    }
    // Before the reader is attached there is no later wait for the close to end.
    if (!link->readerAttached)
        return;
    // What the desktop said before it closed comes first (a Denied, say).
    _onControlData(link);
    // Reading the last data may have resumed connect(), which may have released this link's
    // sockets.
    if (!link->readerAttached)
        return;
    _log(QStringLiteral("TCP onDone — server closed connection"));
    _onServerDisconnected(link);
}

void ConnectionService::_onServerDisconnected(ControlLink *link)
{
    // A close from a superseded or already cleaned-up link is ignored.
    if (link != m_link)
        return;
    if (m_state != ConnectionState::connected) {
        // Admitted and gone before connect() finished: it notices on its way out.
        if (link->admittedByPeer)
            link->peerGone = true;
        // The wait for the person at the desktop has no time-out: the close ends it.
        else if (link->expectDecision && !link->decided.isDone())
            link->decided.finish(QStringLiteral("The desktop closed the connection before allowing this phone."),
                                 ControlLink::failed);
        return;
    }
    // _setState may destroy the service through a listener, so sound is notified only if it
    // survives.
    QPointer<ConnectionService> self(this);
    _log(QStringLiteral("Server disconnected"));
    // Clean-up runs before the message and the state change, so listeners find the link gone and
    // the reason set.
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
        QSslSocket *tcp = m_link->tcp;
        // UnknownSocketError means the socket recorded no error, so a plain reason is logged
        // instead.
        if (tcp->state() != QAbstractSocket::ConnectedState) {
            _log(QStringLiteral("Could not send BYE: ")
                 + (tcp->error() == QAbstractSocket::UnknownSocketError ? QStringLiteral("socket is not connected")
                                                                         : tcp->errorString()));
        } else if (tcp->write(secure::encode(secure::Bye{})) < 0) {
            _log(QStringLiteral("Could not send BYE: ") + tcp->errorString());
        } else {
            // flush hands the Bye to the system before _cleanup aborts the socket, since abort
            // discards anything still buffered.
            tcp->flush();
            _log(QStringLiteral("BYE sent"));
        }
    }
    _cleanup();
    if (SoundControl *sound = SoundControl::instance())
        sound->onDisconnected();
    if (!self)
        co_return;
    // The state changes last, and only if the service still exists.
    _setState(ConnectionState::disconnected);
}

void ConnectionService::dispose()
{
    _log(QStringLiteral("dispose()"));
    // The bump makes a running connect() give up. Afterwards every connection to changed is
    // dropped, so no listener hears this or any later state change.
    ++m_attempt;
    _cleanup();
    QObject::disconnect(this, &ConnectionService::changed, nullptr, nullptr);
}

// Detaches the link: an established one is freed, and a running one is cancelled so its own
// connect() frees it. It then forgets the server and pairing details. The state and the error
// message are left to the caller.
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
    m_serverKeyId.clear();
    m_targetIp.clear();
    _clearPairing();
    _log(QStringLiteral("_cleanup() done"));
}

// ---- event sending ----

void ConnectionService::_sendUDP(const QString &text)
{
    // Sealed or not at all: a plain datagram is what a forger would send.
    if (!m_link || !m_link->udp || !m_link->sealer || m_serverIp.isEmpty())
        return;
    // m_serverIp is the text address stored by _admit; a text that does not parse is only logged.
    QHostAddress address;
    if (!address.setAddress(m_serverIp)) {
        _log(QStringLiteral("UDP send error: Invalid internet address ") + m_serverIp);
        return;
    }
    // Send errors are only logged; nothing is queued or retried.
    if (m_link->udp->writeDatagram(m_link->sealer->seal(text.toUtf8()), address, m_options.eventPort) < 0)
        _log(QStringLiteral("UDP send error: ") + m_link->udp->errorString());
}

// Each sender below formats one packet with TWProtocol and hands it to _sendUDP, so every one of
// them is silently dropped before admission or after clean-up.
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
// sendKeyDown and sendKeyUp send the shift-down and shift-up packets.
void ConnectionService::sendKeyDown() { _sendUDP(TWProtocol::shiftDownPacket); }
void ConnectionService::sendKeyUp() { _sendUDP(TWProtocol::shiftUpPacket); }

} // namespace tw

#include "connection_service.moc"
