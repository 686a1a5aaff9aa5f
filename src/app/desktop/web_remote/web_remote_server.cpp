#include "desktop/web_remote/web_remote_server.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/preferences_store.h"
#include "protocol/web_remote_message.h"
#include "protocol/websocket_frame.h"
#include "desktop/mouse_controller.h"
#include "desktop/web_remote/web_remote_seal.h"
#include "desktop/web_remote/web_remote_session.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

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
// Repeated refusals are summed up this often, for this many different lines at most.
constexpr qint64 kBurstMs = 10000;
constexpr int kMaxBursts = 256;
// Read in slices, so one busy browser cannot fill memory or starve the others.
constexpr qint64 kReadSliceBytes = 64 * 1024;

struct Asset {
    const char *path;
    const char *resource;
    const char *type;
};

// The page and its files; nothing else is served.
constexpr Asset kAssets[] = {
    {"/", ":/web/index.html", "text/html; charset=utf-8"},
    {"/index.html", ":/web/index.html", "text/html; charset=utf-8"},
    {"/app.js", ":/web/app.js", "text/javascript; charset=utf-8"},
    {"/seal.js", ":/web/seal.js", "text/javascript; charset=utf-8"},
    {"/nacl-fast.min.js", ":/web/nacl-fast.min.js", "text/javascript; charset=utf-8"},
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
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    }
    return "Error";
}

QString peerText(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

// A header's comma-separated tokens, compared without case.
bool hasToken(const QByteArray &value, const QByteArray &token)
{
    for (const QByteArray &part : value.split(','))
        if (part.trimmed().toLower() == token)
            return true;
    return false;
}

// A connection holding one of a limited number of slots.
struct Slot {
    QTcpSocket *socket;
    QString address;
    quint64 arrival; // lower is older
};

// The slot a newcomer from address takes: none when there is room; the
// address's own oldest when it holds its share already; else, when all are
// taken, the oldest of the address holding the most.
QTcpSocket *slotToFree(const QList<Slot> &held, const QString &address, int perAddress, int total)
{
    QHash<QString, int> counts;
    for (const Slot &s : held)
        ++counts[s.address];
    QString from;
    if (counts.value(address) >= perAddress) {
        from = address;
    } else if (held.size() >= total) {
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (from.isEmpty() || it.value() > counts.value(from))
                from = it.key();
    } else {
        return nullptr;
    }
    const Slot *oldest = nullptr;
    for (const Slot &s : held)
        if (s.address == from && (!oldest || s.arrival < oldest->arrival))
            oldest = &s;
    return oldest ? oldest->socket : nullptr;
}

} // namespace

struct WebRemoteServer::Browser {
    explicit Browser(qsizetype maxMessage) : reader(maxMessage) {}
    websocket::FrameReader reader;
    // Valid once the page's hello is answered.
    webseal::Stream fromPage;
    webseal::Stream toPage;
    WebRemoteSession *session = nullptr; // null until the page proved it holds the code
    qint64 since = 0;
    quint64 arrival = 0;
    qint64 lastHeard = 0;
    qint64 closingSince = -1;            // set once our close frame is sent
    qint64 bytesBeforeCode = 0;
    qint64 bytesWhileClosing = 0;
    qint64 lastBeat = 0; // the last "p" sent, so the page can tell a live link from a silent one
    QString address;
};

WebRemoteServer::WebRemoteServer(Options options, QObject *parent)
    : WebRemoteApi(parent),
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
    QList<QTcpSocket *> sockets;
    for (const auto &[socket, browser] : m_browsers)
        if (browser->closingSince < 0)
            sockets << socket;
    for (QTcpSocket *socket : sockets)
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
    for (auto &[socket, browser] : m_browsers) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    m_browsers.clear();
    for (auto it = m_http.begin(); it != m_http.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
    m_http.clear();
    for (auto it = m_answering.begin(); it != m_answering.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
    m_answering.clear();
    delete m_tick;
    m_tick = nullptr;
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
        const QString address = peerText(socket->peerAddress());
        // An unfinished request holds a slot. One address may hold only a few
        // (its oldest makes way), and when all are taken the oldest of the
        // address holding the most gives way: a host that opens requests and
        // never ends them cannot keep another host's browser out.
        QList<Slot> held;
        for (auto it = m_http.cbegin(); it != m_http.cend(); ++it)
            held.append({it.key(), it->address, it->arrival});
        QTcpSocket *evict = slotToFree(held, address, m_options.maxHeadsPerAddress, m_options.maxHttpConnections);
        if (evict) {
            dropRequest(evict);
        } else if (m_http.size() >= m_options.maxHttpConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        m_http.insert(socket, {now(), ++m_arrivals, address, http::RequestHeadReader(m_options.maxHeaderBytes)});
        socket->setReadBufferSize(m_options.maxHeaderBytes + 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onHttpData(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_http.remove(socket))
                socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0)
            onHttpData(socket);
    }
}

void WebRemoteServer::dropRequest(QTcpSocket *socket)
{
    m_http.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void WebRemoteServer::onHttpData(QTcpSocket *socket)
{
    auto it = m_http.find(socket);
    if (it == m_http.end())
        return;
    // The socket buffers at most one byte past the cap; the reader holds no
    // more than the cap before it decides.
    using Status = http::RequestHeadReader::Status;
    const Status status = it->head.feed(socket->read(m_options.maxHeaderBytes + 1));
    if (status == Status::needMore)
        return;
    if (status == Status::error) {
        if (it->head.error() == http::RequestHeadReader::Error::tooLarge) {
            logOncePerBurst(QStringLiteral("Request header too large from ") + peerText(socket->peerAddress()));
            respond(socket, 431, "text/plain", "Request header too large\n");
        } else {
            respond(socket, 400, "text/plain", "Bad request\n");
        }
        return;
    }

    const http::RequestHead &head = it->head.head();
    const QByteArray method = head.method;
    const QByteArray path = head.path();

    if (path == "/ws") {
        if (method != "GET" || !hasToken(head.value("upgrade"), "websocket")
            || !hasToken(head.value("connection"), "upgrade")
            || !websocket::isValidClientKey(head.value("sec-websocket-key"))) {
            respond(socket, 400, "text/plain", "WebSocket only\n");
            return;
        }
        if (head.value("sec-websocket-version") != "13") {
            respond(socket, 426, "text/plain", "WebSocket version 13 only\n");
            return;
        }
        // Another site's page in the phone's browser may not drive the desktop.
        const QByteArray origin = head.value("origin");
        if (!origin.isEmpty() && origin.toLower() != "http://" + head.value("host").toLower()) {
            logOncePerBurst(QStringLiteral("Refused a page of another site from ") + peerText(socket->peerAddress()));
            respond(socket, 403, "text/plain", "Forbidden\n");
            return;
        }
        upgrade(socket, head.value("sec-websocket-key"), it->head.takeRest());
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
    if (status == 426)
        out += "Sec-WebSocket-Version: 13\r\n";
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
    // A client that never takes its answer is cut off by the tick.
    m_answering.insert(socket, now());
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        m_answering.remove(socket);
        socket->deleteLater();
    });
    socket->disconnectFromHost();
}

// --- WebSocket -----------------------------------------------------------------

void WebRemoteServer::upgrade(QTcpSocket *socket, const QByteArray &key, const QByteArray &rest)
{
    const QString address = peerText(socket->peerAddress());
    // Browsers still to give the code are few, and shared out the same way.
    QList<Slot> held;
    for (const auto &[s, b] : m_browsers)
        if (!b->session && b->closingSince < 0)
            held.append({s, b->address, b->arrival});
    const int waiting = int(held.size());
    QTcpSocket *evict = slotToFree(held, address, m_options.maxWaitingPerAddress, m_options.maxSessions);
    if (evict) {
        dropBrowser(evict, closeWrongCode, QStringLiteral("no code"), true);
    } else if (waiting >= m_options.maxSessions) {
        logOncePerBurst(QStringLiteral("Too many browsers waiting; closed ") + address);
        dropRequest(socket);
        return;
    }

    m_http.remove(socket);
    socket->disconnect(this);
    // The size limit is the plain message's; the seal adds its tag.
    auto browser = std::make_unique<Browser>(WebRemoteMessage::maxBytes + webseal::macBytes);
    // Frames a client sent right behind its request come first.
    browser->reader.feed(rest);
    browser->since = now();
    browser->arrival = ++m_arrivals;
    browser->lastHeard = browser->since;
    browser->address = address;
    m_browsers.emplace(socket, std::move(browser));
    socket->setReadBufferSize(kReadSliceBytes);
    // What the kernel holds for a browser that stops reading is bounded too.
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(kReadSliceBytes));
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onBrowserData(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { onBrowserGone(socket); });
    socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: "
                  + websocket::acceptKey(key) + "\r\n\r\n");
    if (!rest.isEmpty() || socket->bytesAvailable() > 0)
        onBrowserData(socket);
}

bool WebRemoteServer::send(QTcpSocket *socket, quint8 opcode, QByteArrayView payload)
{
    const QByteArray frame = websocket::encodeFrame(static_cast<websocket::Opcode>(opcode), payload);
    // A browser that does not read what it is sent is not kept in memory.
    if (socket->bytesToWrite() + frame.size() > m_options.maxQueuedBytes) {
        auto it = m_browsers.find(socket);
        logOncePerBurst(QStringLiteral("Browser not reading, closed: ")
                       + (it != m_browsers.end() ? it->second->address : peerText(socket->peerAddress())));
        socket->abort(); // disconnected() follows
        return false;
    }
    socket->write(frame);
    return true;
}

void WebRemoteServer::sendSealed(QTcpSocket *socket, const QString &text)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end() || !it->second->toPage.isValid())
        return;
    send(socket, quint8(websocket::Opcode::binary), it->second->toPage.seal(text.toUtf8()));
}

void WebRemoteServer::onBrowserData(QTcpSocket *socket)
{
    const QPointer<QTcpSocket> guard(socket);
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    Browser *b = it->second.get();
    const QByteArray bytes = socket->read(kReadSliceBytes);
    if (b->closingSince >= 0) {
        // Only its close frame is still of interest, and not for long.
        b->bytesWhileClosing += bytes.size();
        if (b->bytesWhileClosing > m_options.maxBytesBeforeCode) {
            socket->abort(); // disconnected() follows
            return;
        }
    }
    b->reader.feed(bytes);
    // Of a burst of pings only the last is answered, as the standard allows.
    std::optional<QByteArray> ping;
    for (;;) {
        websocket::FrameReader::Event e = b->reader.next();
        using Kind = websocket::FrameReader::Kind;
        if (e.kind == Kind::none)
            break;
        b->lastHeard = now();
        // Frames before the code count against a small budget (what comes
        // after it in the same read does not).
        if (!b->session && b->closingSince < 0) {
            b->bytesBeforeCode += e.payload.size() + 6;
            if (b->bytesBeforeCode > m_options.maxBytesBeforeCode) {
                logOncePerBurst(QStringLiteral("Too much before the code from ") + b->address);
                dropBrowser(socket, websocket::closePolicyViolation, QStringLiteral("code first"), true);
                return;
            }
        }
        switch (e.kind) {
        case Kind::none:
            break;
        case Kind::ping:
            ping = e.payload;
            break;
        case Kind::pong:
            break;
        case Kind::text:
            if (b->closingSince < 0)
                onText(socket, e.payload);
            break;
        case Kind::binary:
            if (b->closingSince < 0)
                onSealed(socket, e.payload);
            break;
        case Kind::close:
            if (b->closingSince >= 0) {
                socket->disconnectFromHost(); // our close answered
                return;
            }
            // Answered with the same code, then the server ends the connection.
            dropBrowser(socket, e.code == 1005 ? websocket::closeNormal : e.code, {});
            return;
        case Kind::error:
            logOncePerBurst(QStringLiteral("WebSocket protocol error (%1) from ").arg(e.error) + b->address);
            dropBrowser(socket, e.code, e.error);
            return;
        }
        // A message may have closed or replaced the socket.
        if (!guard || m_browsers.find(socket) == m_browsers.end())
            return;
        b = m_browsers.at(socket).get();
    }
    if (ping && b->closingSince < 0)
        send(socket, quint8(websocket::Opcode::pong), *ping);
    if (guard && socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, [this, guard] {
            if (guard)
                onBrowserData(guard);
        }, Qt::QueuedConnection);
}

void WebRemoteServer::refuseCode(QTcpSocket *socket)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    logOncePerBurst(QStringLiteral("Wrong code from ") + it->second->address);
    dropBrowser(socket, closeWrongCode, QStringLiteral("wrong code"), true);
}

void WebRemoteServer::onText(QTcpSocket *socket, const QByteArray &message)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    Browser *b = it->second.get();
    // The hello is the only clear message a page sends, and only once.
    if (b->fromPage.isValid()) {
        if (b->session) {
            logOncePerBurst(QStringLiteral("Unsealed message from ") + b->address);
            dropBrowser(socket, websocket::closePolicyViolation, QStringLiteral("sealed only"), true);
        } else {
            refuseCode(socket);
        }
        return;
    }
    const std::optional<QByteArray> pageNonce = webseal::parseHello(message);
    if (!pageNonce) {
        // A page of before the sealed link sends its code here: it is refused like a wrong one.
        refuseCode(socket);
        return;
    }
    const QByteArray desktopNonce = webseal::newHelloNonce();
    const QByteArray key = webseal::deriveKey(m_code.toUtf8(), *pageNonce, desktopNonce);
    b->fromPage = webseal::Stream(key, webseal::Direction::fromPage);
    b->toPage = webseal::Stream(key, webseal::Direction::fromDesktop);
    send(socket, quint8(websocket::Opcode::text), webseal::helloText(desktopNonce));
}

void WebRemoteServer::onSealed(QTcpSocket *socket, const QByteArray &box)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    Browser *b = it->second.get();
    const std::optional<QByteArray> plain = b->fromPage.open(box);
    if (!b->session) {
        // Opening the first message is the proof of the code; before it nothing counts.
        if (!plain || *plain != webseal::pageProof) {
            refuseCode(socket);
            return;
        }
        startSession(socket);
        return;
    }
    if (!plain) {
        // Forged, replayed or out of order: the link cannot be trusted any longer.
        logOncePerBurst(QStringLiteral("A message that does not open (forged or replayed) from ") + b->address);
        dropBrowser(socket, websocket::closePolicyViolation, QStringLiteral("does not open"), true);
        return;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8(*plain);
    if (utf8.hasError())
        return;
    if (auto parsed = WebRemoteMessage::parse(text))
        b->session->handle(*parsed);
}

void WebRemoteServer::startSession(QTcpSocket *socket)
{
    Browser *b = m_browsers.at(socket).get();
    if (m_sessions.size() >= m_options.maxSessions) {
        logOncePerBurst(QStringLiteral("Busy: %1 browsers already; closed ").arg(m_sessions.size()) + b->address);
        dropBrowser(socket, closeBusy, QStringLiteral("busy"));
        return;
    }
    auto *session = new WebRemoteSession(m_options.dispatchEvent, m_clock, this);
    b->session = session;
    b->lastBeat = now();
    m_sessions.insert(socket, session);
    const QPointer<QTcpSocket> guard(socket);
    connect(session, &WebRemoteSession::feedback, socket, [this, guard](const QString &text) {
        if (guard)
            sendSealed(guard, QStringLiteral("f ") + text);
    });
    twLog(tag, QStringLiteral("Browser connected from ") + b->address);
    sendSealed(socket, QStringLiteral("ok"));
    emit sessionsChanged(m_sessions.size());
}

void WebRemoteServer::dropBrowser(QTcpSocket *socket, quint16 closeCode, const QString &reason, bool hangUp)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    Browser *b = it->second.get();
    if (WebRemoteSession *session = std::exchange(b->session, nullptr)) {
        m_sessions.remove(socket);
        session->end();
        delete session;
        emit sessionsChanged(m_sessions.size());
    }
    if (b->closingSince >= 0)
        return;
    // The tick aborts it if the close handshake never ends.
    b->closingSince = now();
    const bool peerClosed = b->reader.failed();
    if (!send(socket, quint8(websocket::Opcode::close), websocket::closePayload(closeCode, reason.toUtf8())))
        return;
    // After a protocol error or the peer's own close nothing more is read,
    // and a browser that made way for another is not waited for: the
    // connection ends once the close frame is out.
    if (peerClosed || hangUp)
        socket->disconnectFromHost();
}

void WebRemoteServer::onBrowserGone(QTcpSocket *socket)
{
    auto it = m_browsers.find(socket);
    if (it == m_browsers.end())
        return;
    if (WebRemoteSession *session = it->second->session) {
        m_sessions.remove(socket);
        session->end();
        delete session;
        twLog(tag, QStringLiteral("Browser left: ") + it->second->address);
        emit sessionsChanged(m_sessions.size());
    }
    m_browsers.erase(it);
    socket->disconnect(this);
    socket->deleteLater();
}

void WebRemoteServer::logOncePerBurst(const QString &text)
{
    // The same line for the same address is said once, then counted: a
    // host that opens connection after connection cannot flood the log.
    auto it = m_bursts.find(text);
    if (it != m_bursts.end()) {
        ++it->count;
        return;
    }
    if (m_bursts.size() >= kMaxBursts) {
        ++m_burstOverflow;
        return;
    }
    twLog(tag, text);
    m_bursts.insert(text, {now(), 0});
}

void WebRemoteServer::flushBursts(qint64 t)
{
    for (auto it = m_bursts.begin(); it != m_bursts.end();) {
        if (t - it->since < kBurstMs) {
            ++it;
            continue;
        }
        if (it->count == 0) {
            it = m_bursts.erase(it);
            continue;
        }
        twLog(tag, it.key() + QStringLiteral(" (%1 more in %2 s)").arg(it->count).arg((t - it->since + 500) / 1000));
        it->since = t;
        it->count = 0;
        ++it;
    }
    if (m_burstOverflow > 0) {
        twLog(tag, QStringLiteral("%1 more refused connections not logged").arg(m_burstOverflow));
        m_burstOverflow = 0;
    }
}

void WebRemoteServer::tick()
{
    const qint64 t = now();
    flushBursts(t);
    const QList<QTcpSocket *> requests = m_http.keys();
    for (QTcpSocket *socket : requests) {
        if (t - m_http.value(socket).since >= m_options.httpTimeoutMs)
            dropRequest(socket);
    }
    const QList<QTcpSocket *> answering = m_answering.keys();
    for (QTcpSocket *socket : answering) {
        if (t - m_answering.value(socket) >= kClosingGraceMs)
            socket->abort(); // disconnected() follows
    }
    QList<QTcpSocket *> sockets;
    for (const auto &[socket, browser] : m_browsers)
        sockets << socket;
    for (QTcpSocket *socket : sockets) {
        auto it = m_browsers.find(socket);
        if (it == m_browsers.end())
            continue;
        const Browser &b = *it->second;
        if (b.closingSince >= 0) {
            if (t - b.closingSince >= kClosingGraceMs)
                socket->abort(); // disconnected() follows
        } else if (!b.session) {
            // Pings and anything else before the code do not buy time.
            if (t - b.since >= m_options.codeTimeoutMs) {
                logOncePerBurst(QStringLiteral("No code from ") + b.address);
                dropBrowser(socket, closeWrongCode, QStringLiteral("no code"), true);
            }
        } else if (t - b.lastHeard >= m_options.deadAfterMs) {
            twLog(tag, QStringLiteral("Browser silent, closed: ") + b.address);
            socket->abort();
        } else {
            // Pings are invisible to the page's script: a text beat lets it see a silent link.
            const bool beat = t - b.lastBeat >= m_options.pingIntervalMs;
            if (beat)
                it->second->lastBeat = t;
            // A send past the queue cap drops the browser, and b with it.
            if (t - b.lastHeard >= m_options.pingIntervalMs
                && !send(socket, quint8(websocket::Opcode::ping), {}))
                continue;
            if (beat)
                sendSealed(socket, QStringLiteral("p"));
        }
    }
}

} // namespace tw
