#include "desktop/web_remote/web_remote_server.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/preferences_store.h"
#include "protocol/web_remote_message.h"
#include "desktop/mouse_controller.h"
#include "desktop/web_remote/web_remote_session.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

// The page is a resource of this static library; it has to be pulled in by name.
static void initWebRemoteResources()
{
    Q_INIT_RESOURCE(web_remote);
}

namespace tw {

namespace {

const QString tag = QStringLiteral("[TW-WEB] ");
constexpr int kCodeBytes = 16; // 128 bits
constexpr int kTickMs = 1000;
constexpr int kClosingGraceMs = 5000;

struct Asset {
    const char *path;
    const char *resource;
    const char *type;
};

// The page and its two files; nothing else is served.
constexpr Asset kAssets[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/web/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
    {"/style.css", ":/web/style.css", "text/css; charset=utf-8"},
    {"/icon.svg", ":/web/icon.svg", "image/svg+xml"},
};

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    }
    return "Error";
}

// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guess was right.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

QString peerText(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

} // namespace

WebRemoteServer::WebRemoteServer(Options options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : Clock::system()),
      m_preferences(m_options.preferences ? m_options.preferences : PreferencesStore::instance())
{
    initWebRemoteResources();
    if (!m_options.dispatchEvent)
        m_options.dispatchEvent = [](const MouseEvent &e) { MouseController::instance().dispatch(e); };
    loadCode();
}

WebRemoteServer::~WebRemoteServer()
{
    stop();
}

bool WebRemoteServer::isValidCode(const QString &code)
{
    if (code.size() < 22)
        return false;
    for (QChar c : code) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'
            || u == '_';
        if (!ok)
            return false;
    }
    return QByteArray::fromBase64(code.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
               .size()
        >= kCodeBytes;
}

QString WebRemoteServer::generateCode()
{
    quint32 words[kCodeBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char *>(words), kCodeBytes);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void WebRemoteServer::loadCode()
{
    const QString stored = m_preferences->value(keyCode).toString();
    if (isValidCode(stored)) {
        m_code = stored;
        return;
    }
    m_code = generateCode();
    m_preferences->setValue(keyCode, m_code);
    QString error;
    if (!m_preferences->sync(&error))
        twLog(tag, QStringLiteral("Could not save the web remote code: ") + error);
}

void WebRemoteServer::newCode()
{
    m_code = generateCode();
    m_preferences->setValue(keyCode, m_code);
    QString error;
    if (!m_preferences->sync(&error))
        twLog(tag, QStringLiteral("Could not save the web remote code: ") + error);
    // Every browser in there got in with (or is about to send) the old code.
    const QList<QWebSocket *> sockets = m_browsers.keys();
    for (QWebSocket *socket : sockets)
        dropBrowser(socket, closeNewCode, QStringLiteral("new code"));
    twLog(tag, QStringLiteral("New code; %1 browser(s) disconnected").arg(sockets.size()));
    emit changed();
}

QString WebRemoteServer::pageUrl(const QString &host) const
{
    return QStringLiteral("http://%1:%2/#%3").arg(host).arg(port()).arg(m_code);
}

QList<WebRemoteSession *> WebRemoteServer::sessions() const
{
    return m_sessions.values();
}

qint64 WebRemoteServer::now() const
{
    return m_clock->monotonicMs();
}

bool WebRemoteServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

quint16 WebRemoteServer::port() const
{
    return isListening() ? m_listener->serverPort() : m_options.port;
}

bool WebRemoteServer::start()
{
    if (isListening())
        return true;
    m_error.clear();
    m_listener = new QTcpServer(this);
    m_listener->setMaxPendingConnections(m_options.maxHttpConnections);
    if (!m_listener->listen(m_options.bindAddress, m_options.port)) {
        m_error = m_listener->errorString();
        twLog(tag, QStringLiteral("Could not listen on port %1: %2").arg(m_options.port).arg(m_error));
        delete m_listener;
        m_listener = nullptr;
        emit changed();
        return false;
    }
    connect(m_listener, &QTcpServer::newConnection, this, &WebRemoteServer::onNewTcpConnection);

    m_upgrader = new QWebSocketServer(QStringLiteral("Tarnwick"), QWebSocketServer::NonSecureMode, this);
    m_upgrader->setHandshakeTimeout(std::chrono::milliseconds(m_options.codeTimeoutMs));
    m_upgrader->setMaxPendingConnections(m_options.maxSessions * 2);
    connect(m_upgrader, &QWebSocketServer::newConnection, this, &WebRemoteServer::onNewWebSocket);

    m_tick = m_clock->createTimer(this);
    m_tick->setSingleShot(false);
    connect(m_tick, &Timer::timeout, this, &WebRemoteServer::tick);
    m_tick->start(kTickMs);

    twLog(tag, QStringLiteral("Web remote on port %1").arg(m_listener->serverPort()));
    emit changed();
    return true;
}

void WebRemoteServer::stop()
{
    const bool hadSessions = !m_sessions.isEmpty();
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        it.value()->end();
        delete it.value();
    }
    m_sessions.clear();
    for (auto it = m_browsers.begin(); it != m_browsers.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
    m_browsers.clear();
    for (auto it = m_http.begin(); it != m_http.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
    m_http.clear();
    delete m_tick;
    m_tick = nullptr;
    delete m_upgrader;
    m_upgrader = nullptr;
    const bool wasListening = m_listener != nullptr;
    delete m_listener;
    m_listener = nullptr;
    if (hadSessions)
        emit sessionsChanged(0);
    if (wasListening)
        emit changed();
}

// --- plain HTTP ----------------------------------------------------------------

void WebRemoteServer::onNewTcpConnection()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection()) {
        if (m_http.size() >= m_options.maxHttpConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_http.insert(socket, {now()});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onHttpData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_http.remove(socket))
                socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            onHttpData(socket);
    }
}

void WebRemoteServer::onHttpData(QTcpSocket *socket)
{
    if (!m_http.contains(socket))
        return;
    // Peeked, not read: a WebSocket upgrade hands the untouched bytes on.
    const QByteArray head = socket->peek(m_options.maxHeaderBytes + 1);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0 || end + 4 > m_options.maxHeaderBytes) {
        if (head.size() > m_options.maxHeaderBytes) {
            twLog(tag, QStringLiteral("Request header too large from ") + peerText(socket->peerAddress()));
            respond(socket, 431, "text/plain", "Request header too large\n");
        }
        return;
    }

    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) {
        respond(socket, 400, "text/plain", "Bad request\n");
        return;
    }
    const QByteArray method = request[0];
    QByteArray path = request[1];
    if (const qsizetype q = path.indexOf('?'); q >= 0)
        path.truncate(q);
    QHash<QByteArray, QByteArray> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }

    if (path == "/ws") {
        if (method != "GET" || !headers.value("upgrade").toLower().contains("websocket")) {
            respond(socket, 400, "text/plain", "WebSocket only\n");
            return;
        }
        // Another site's page in the phone's browser may not drive the desktop.
        const QByteArray origin = headers.value("origin");
        if (!origin.isEmpty() && origin.toLower() != "http://" + headers.value("host").toLower()) {
            twLog(tag, QStringLiteral("Refused a page of another site from ") + peerText(socket->peerAddress()));
            respond(socket, 403, "text/plain", "Forbidden\n");
            return;
        }
        m_http.remove(socket);
        socket->disconnect(this);
        m_upgrader->handleConnection(socket);
        return;
    }

    if (method != "GET" && method != "HEAD") {
        respond(socket, 405, "text/plain", "Method not allowed\n");
        return;
    }
    for (const Asset &asset : kAssets) {
        if (path == asset.path) {
            QFile file(QString::fromLatin1(asset.resource));
            if (!file.open(QIODevice::ReadOnly))
                break;
            respond(socket, 200, asset.type, file.readAll(), method == "HEAD");
            return;
        }
    }
    respond(socket, 404, "text/plain", "Not found\n", method == "HEAD");
}

void WebRemoteServer::respond(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
                              bool headOnly)
{
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\n";
    out += "X-Content-Type-Options: nosniff\r\n";
    out += "Referrer-Policy: no-referrer\r\n";
    out += "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
           "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";
    out += "Connection: close\r\n\r\n";
    if (!headOnly)
        out += body;
    m_http.remove(socket);
    socket->disconnect(this);
    // What the request still holds is of no interest once it is answered.
    socket->readAll();
    socket->write(out);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

// --- WebSocket -----------------------------------------------------------------

void WebRemoteServer::onNewWebSocket()
{
    while (QWebSocket *socket = m_upgrader->nextPendingConnection()) {
        socket->setParent(this);
        socket->setMaxAllowedIncomingMessageSize(WebRemoteMessage::maxBytes);
        socket->setMaxAllowedIncomingFrameSize(WebRemoteMessage::maxBytes);
        int waiting = 0;
        for (const Browser &b : std::as_const(m_browsers))
            waiting += b.session ? 0 : 1;
        const QString address = peerText(socket->peerAddress());
        if (waiting >= m_options.maxSessions) {
            twLog(tag, QStringLiteral("Too many browsers waiting; closed ") + address);
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_browsers.insert(socket, {nullptr, now(), now(), address});
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString &message) { onText(socket, message); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket] {
            dropBrowser(socket, QWebSocketProtocol::CloseCodeDatatypeNotSupported, QStringLiteral("text only"));
        });
        connect(socket, &QWebSocket::pong, this, [this, socket] {
            auto it = m_browsers.find(socket);
            if (it != m_browsers.end())
                it->lastHeard = now();
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { onBrowserGone(socket); });
    }
}

void WebRemoteServer::onText(QWebSocket *socket, const QString &message)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    it->lastHeard = now();
    if (it->session) {
        if (auto parsed = WebRemoteMessage::parse(message))
            it->session->handle(*parsed);
        return;
    }
    if (it->since < 0)
        return; // closing
    if (!sameSecret(message.toUtf8(), m_code.toUtf8())) {
        twLog(tag, QStringLiteral("Wrong code from ") + it->address);
        dropBrowser(socket, closeWrongCode, QStringLiteral("wrong code"));
        return;
    }
    if (m_sessions.size() >= m_options.maxSessions) {
        twLog(tag, QStringLiteral("Busy: %1 browsers already; closed ").arg(m_sessions.size()) + it->address);
        dropBrowser(socket, closeBusy, QStringLiteral("busy"));
        return;
    }
    auto *session = new WebRemoteSession(m_options.dispatchEvent, m_clock, this);
    it->session = session;
    it->lastBeat = now();
    m_sessions.insert(socket, session);
    connect(session, &WebRemoteSession::feedback, socket,
            [socket](const QString &text) { socket->sendTextMessage(QStringLiteral("f ") + text); });
    twLog(tag, QStringLiteral("Browser connected from ") + it->address);
    socket->sendTextMessage(QStringLiteral("ok"));
    emit sessionsChanged(m_sessions.size());
}

void WebRemoteServer::dropBrowser(QWebSocket *socket, quint16 closeCode, const QString &reason)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    if (WebRemoteSession *session = std::exchange(it->session, nullptr)) {
        m_sessions.remove(socket);
        session->end();
        delete session;
        emit sessionsChanged(m_sessions.size());
    }
    // Marked as closing; the tick aborts it if the close handshake never ends.
    it->since = -now() - 1;
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(closeCode), reason);
}

void WebRemoteServer::onBrowserGone(QWebSocket *socket)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    if (WebRemoteSession *session = it->session) {
        m_sessions.remove(socket);
        session->end();
        delete session;
        twLog(tag, QStringLiteral("Browser left: ") + it->address);
        emit sessionsChanged(m_sessions.size());
    }
    m_browsers.erase(it);
    socket->disconnect(this);
    socket->deleteLater();
}

void WebRemoteServer::tick()
{
    const qint64 t = now();
    const QList<QTcpSocket *> requests = m_http.keys();
    for (QTcpSocket *socket : requests) {
        if (t - m_http.value(socket).since >= m_options.httpTimeoutMs) {
            m_http.remove(socket);
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
        }
    }
    const QList<QWebSocket *> sockets = m_browsers.keys();
    for (QWebSocket *socket : sockets) {
        const Browser b = m_browsers.value(socket);
        if (b.since < 0) {
            if (t - (-b.since - 1) >= kClosingGraceMs)
                socket->abort(); // disconnected() follows
        } else if (!b.session) {
            if (t - b.since >= m_options.codeTimeoutMs) {
                twLog(tag, QStringLiteral("No code from ") + b.address);
                dropBrowser(socket, closeWrongCode, QStringLiteral("no code"));
            }
        } else if (t - b.lastHeard >= m_options.deadAfterMs) {
            twLog(tag, QStringLiteral("Browser silent, closed: ") + b.address);
            socket->abort();
        } else {
            if (t - b.lastHeard >= m_options.pingIntervalMs)
                socket->ping();
            // Pings are invisible to the page's script: a text beat lets it see a silent link.
            if (t - b.lastBeat >= m_options.pingIntervalMs) {
                socket->sendTextMessage(QStringLiteral("p"));
                m_browsers[socket].lastBeat = t;
            }
        }
    }
}

} // namespace tw
