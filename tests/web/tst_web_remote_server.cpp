// The web remote server on a loopback port: the page is served without the
// code, only a browser that proves the right code (its first sealed message
// opens under the key made from the code and both nonces) gets a gesture
// engine, a replayed, reordered or forged message closes the link and
// injects nothing, malformed messages inject nothing, at most four browsers,
// a new code cuts off the old ones, silent browsers are closed. Input lands on
// a recording injector behind the desktop's real MouseController.
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/preferences_store.h"
#include "protocol/web_remote_message.h"
#include "raw_websocket.h"
#include "sealed_page.h"
#include "recording_injector.h"
#include "desktop/mouse_controller.h"
#include "desktop/web_remote/web_remote_seal.h"
#include "desktop/web_remote/web_remote_server.h"
#include "desktop/web_remote/web_remote_session.h"

#include <QTcpSocket>
#include <QWebSocket>
#include <QtTest>
#include <memory>

using namespace tw;
using test::PageLink;
using test::signInRaw;

namespace {

// An event as "kind key" or "kind button" ("k a", "c right", "m ").
QString eventText(const MouseEvent &e)
{
    using Kind = MouseEvent::Kind;
    // Kinds that are neither buttons nor keys keep an empty detail, so their text ends in a space,
    // as in "m " or "s ".
    QString detail;
    switch (e.kind()) {
    case Kind::click:
    case Kind::buttonDown:
    case Kind::buttonUp:
        detail = e.button().btn;
        break;
    case Kind::keyPress:
    case Kind::keyDown:
    case Kind::keyUp:
        detail = e.key().key;
        break;
    default:
        break;
    }
    return MouseEvent::wireName(e.kind()) + QLatin1Char(' ') + detail;
}

// One browser: a real WebSocket client on the server's port.
struct Browser {
    std::unique_ptr<QWebSocket> socket = std::make_unique<QWebSocket>();
    // The page's end of the seal: its nonce and hello text, and after answer() the out stream
    // (page to desktop) and the in stream (desktop to page) under the shared key.
    PageLink link;
    QList<QByteArray> clear;   // the desktop's clear messages (its hello)
    QStringList received;      // the desktop's sealed messages, opened
    // Counts desktop boxes that link.in failed to open; desktopSpeaksSealedOnly expects zero.
    int unopened = 0;          // sealed messages that did not open
    // Keeps the exact bytes of each box, so tests can replay a proof or a click.
    QList<QByteArray> sent;    // every sealed message sent, as on the wire
    bool closed = false;
    // Stays -1 until the socket disconnects, then holds the close code it reported.
    int closeCode = -1;

    explicit Browser(quint16 port)
    {
        QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                         [this](const QString &m) { clear << m.toUtf8(); });
        QObject::connect(socket.get(), &QWebSocket::binaryMessageReceived, [this](const QByteArray &box) {
            // Boxes are opened in arrival order, so each takes the in stream's next counter. A
            // failed open only counts and does not move that counter.
            if (const auto plain = link.in.open(box))
                received << QString::fromUtf8(*plain);
            else
                ++unopened;
        });
        QObject::connect(socket.get(), &QWebSocket::disconnected, [this] {
            closed = true;
            closeCode = socket->closeCode();
        });
        // open() only starts the handshake; waitOpen waits for its outcome.
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)));
    }
    bool waitOpen()
    {
        // Stops at either outcome, so a refused connection returns at once instead of after 10 s.
        QTest::qWaitFor([this] { return socket->state() == QAbstractSocket::ConnectedState || closed; }, 10000);
        return socket->state() == QAbstractSocket::ConnectedState;
    }
    // The page's hello; then, once the desktop answered, the proof under the
    // key made with this code. False when the desktop gave no hello.
    bool prove(const QString &code, const QByteArray &proof = webseal::pageProof)
    {
        // The page's hello goes in clear text. The desktop's answer is its own hello, the first
        // text message.
        socket->sendTextMessage(QString::fromLatin1(link.hello()));
        if (!QTest::qWaitFor([this] { return !clear.isEmpty() || closed; }, 10000) || clear.isEmpty())
            return false;
        // answer() reads the desktop's hello and derives the key from the code and both nonces. A
        // malformed hello makes it return false.
        if (!link.answer(code, clear.first()))
            return false;
        // The proof is the first sealed message, counter 0. Under a key from the wrong code the
        // server cannot open it, and a proof other than webseal::pageProof opens but does not
        // match.
        sendBox(link.out.seal(proof));
        return true;
    }
    void sendBox(const QByteArray &box)
    {
        sent << box;
        socket->sendBinaryMessage(box);
    }
    // Every call seals with the next counter, so messages must reach the server in the order they
    // were sealed.
    void send(const QString &m) { sendBox(link.out.seal(m.toUtf8())); }
    // Skips the seal, for tests that check the server refuses clear text.
    void sendClear(const QString &m) { socket->sendTextMessage(m); }
};

} // namespace

class TestWebRemoteServer : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void codeIsRandomStoredAndValidated();
    void pageIsServedAndNothingElse_data();
    void pageIsServedAndNothingElse();
    void oversizedRequestHeaderIsRefused();
    void otherSitesPagesAreRefused();
    void wrongCodeClosesWithNothingInjected_data();
    void wrongCodeClosesWithNothingInjected();
    void codeMustComeInTime_data();
    void codeMustComeInTime();
    void desktopSpeaksSealedOnly();
    void replayOnANewConnectionOpensNothing();
    void badMessageOnTheLinkClosesIt_data();
    void badMessageOnTheLinkClosesIt();
    void malformedMessagesInjectNothing_data();
    void malformedMessagesInjectNothing();
    void gesturesReachTheController();
    void typedTextBecomesKeys();
    void atMostFourBrowsers();
    void newCodeDisconnectsEveryBrowser();
    void silentBrowserIsClosed();
    void pageHearsABeatWhileBusy();
    void codeNeverLogged();
    void unmaskedAndMalformedFramesAreProtocolErrors_data();
    void unmaskedAndMalformedFramesAreProtocolErrors();
    void pingsBeforeTheCodeBuyNoTime();
    void floodBeforeTheCodeIsCut();
    void browserThatDoesNotReadIsClosed();
    void halfOpenRequestsCannotLockOthersOut();
    void waitingBrowsersAreSharedOut();
    void requestHeadsInPiecesAndFolded_data();
    void requestHeadsInPiecesAndFolded();
    void framesBehindTheUpgradeHeadAreRead();

private:
    // The server again, listening on every address (loopback's 127.0.0.2 and 127.0.0.3 too).
    void listenOnEveryAddress(qint64 maxQueuedBytes = 256 * 1024);
    QByteArray httpGetFrom(const QHostAddress &from, const QByteArray &request);
    // Opens a browser and proves the code; null when the server did not say "ok".
    std::unique_ptr<Browser> signIn(const QString &code);
    // A click sent after whatever came before; waits for it to be injected.
    void sentinel(Browser &browser);
    QByteArray httpGet(const QByteArray &request);

    // Timers in the server and the controller follow this clock, so deadlines pass only when a
    // test calls advance().
    test::FakeClock m_clock;
    std::unique_ptr<test::LogCapture> m_log;
    MemoryPreferencesStore m_prefs;
    // Not owned: the controller owns the injector after init, and this pointer is only for reading
    // its actions.
    RecordingInjector *m_injector = nullptr;
    std::unique_ptr<MouseController> m_controller;
    std::unique_ptr<WebRemoteServer> m_server;
    QStringList m_events; // the decoded events, as "t key"
};

void TestWebRemoteServer::init()
{
    m_log = std::make_unique<test::LogCapture>();
    m_events.clear();
    // With the text path on, characters that have no key reach the injector whole as "text ..."
    // actions, which typedTextBecomesKeys checks.
    RecordingInjector::Options options;
    options.textPath = true;
    auto injector = std::make_unique<RecordingInjector>(options);
    m_injector = injector.get();
    m_controller = std::make_unique<MouseController>(std::move(injector), &m_clock);
    WebRemoteServer::Options o;
    // Port 0 lets the system pick a free port; tests read it back with port().
    o.port = 0;
    o.bindAddress = QHostAddress::LocalHost;
    o.preferences = &m_prefs;
    o.clock = &m_clock;
    // Each event is recorded as text first, then handed to the real controller. Tests can
    // therefore check both the decoded events and the injector's actions.
    o.dispatchEvent = [this](const MouseEvent &e) {
        m_events << eventText(e);
        m_controller->dispatch(e);
    };
    m_server = std::make_unique<WebRemoteServer>(o);
    QVERIFY(m_server->start());
}

void TestWebRemoteServer::cleanup()
{
    // The server goes first because its dispatch callback calls m_controller. Cutting browsers off
    // can dispatch a button release, as newCodeDisconnectsEveryBrowser shows.
    m_server.reset();
    m_controller.reset();
    m_log.reset();
}

std::unique_ptr<Browser> TestWebRemoteServer::signIn(const QString &code)
{
    auto b = std::make_unique<Browser>(m_server->port());
    // Fails if there is no connection, no desktop hello or no key.
    if (!b->waitOpen() || !b->prove(code))
        return nullptr;
    // The server's first sealed message after a good proof is "ok". A busy or refusing server
    // closes instead, which ends the wait early with nothing received.
    if (!QTest::qWaitFor([&] { return !b->received.isEmpty() || b->closed; }, 10000))
        return nullptr;
    if (b->received.value(0) != QLatin1String("ok"))
        return nullptr;
    return b;
}

void TestWebRemoteServer::sentinel(Browser &browser)
{
    // Messages of one socket arrive in order: once the click is in, so is
    // everything sent before it.
    const qsizetype before = m_injector->actions.size();
    browser.send(QStringLiteral("b right"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_injector->actions.mid(before).filter(QStringLiteral("up right")).isEmpty(), 10000);
    // The click's release must be the last action: nothing sent before it was injected after it.
    QVERIFY(m_injector->actions.last().startsWith(QStringLiteral("up right")));
}

QByteArray TestWebRemoteServer::httpGet(const QByteArray &request)
{
    // The server runs on this thread: wait with the event loop, never block.
    QTcpSocket socket;
    QByteArray answer;
    // The request is written only once the connection stands. A write before that would be lost.
    connect(&socket, &QTcpSocket::readyRead, this, [&] { answer += socket.readAll(); });
    connect(&socket, &QTcpSocket::connected, this, [&] { socket.write(request); });
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    // The server closes after each answer.
    QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    // Collects whatever came with the close that readyRead did not deliver.
    answer += socket.readAll();
    return answer;
}

void TestWebRemoteServer::codeIsRandomStoredAndValidated()
{
    const QString code = m_server->code();
    QVERIFY(WebRemoteServer::isValidCode(code));
    // 16 random bytes in base64url without padding make the 22-character codes seen in these
    // tests.
    QCOMPARE(QByteArray::fromBase64(code.toLatin1(), QByteArray::Base64UrlEncoding).size(), 16);
    QCOMPARE(m_prefs.value(WebRemoteServer::keyCode).toString(), code);
    // The stored code survives a restart; a damaged one is replaced.
    WebRemoteServer::Options o;
    o.port = 0;
    o.preferences = &m_prefs;
    o.clock = &m_clock;
    o.dispatchEvent = [](const MouseEvent &) {};
    // A second server on the same preferences reads the stored code back instead of making a new
    // one.
    QCOMPARE(WebRemoteServer(o).code(), code);
    // "short" fails isValidCode, so the next server replaces it with a fresh code.
    m_prefs.setValue(WebRemoteServer::keyCode, QStringLiteral("short"));
    const QString replaced = WebRemoteServer(o).code();
    QVERIFY(WebRemoteServer::isValidCode(replaced));
    QVERIFY(replaced != code);
    QSet<QString> seen;
    for (int i = 0; i < 50; ++i)
        seen.insert(WebRemoteServer::generateCode());
    // 50 generated codes, all distinct.
    QCOMPARE(seen.size(), 50);
}

void TestWebRemoteServer::pageIsServedAndNothingElse_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("bodyPart");
    // bodyPart is text the answer must contain; error rows use an empty one, which every answer
    // contains.
    QTest::newRow("page") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n") << QByteArray("200") << QByteArray("app.js");
    QTest::newRow("script") << QByteArray("GET /app.js HTTP/1.1\r\n\r\n") << QByteArray("200") << QByteArray("WebSocket");
    // The query string is ignored when choosing the file.
    QTest::newRow("style") << QByteArray("GET /style.css?v=1 HTTP/1.1\r\n\r\n") << QByteArray("200") << QByteArray("--page");
    QTest::newRow("seal") << QByteArray("GET /seal.js HTTP/1.1\r\n\r\n") << QByteArray("200") << QByteArray("secretbox");
    QTest::newRow("tweetnacl") << QByteArray("GET /nacl-fast.min.js HTTP/1.1\r\n\r\n") << QByteArray("200")
                               << QByteArray("secretbox");
    QTest::newRow("unknown") << QByteArray("GET /etc/passwd HTTP/1.1\r\n\r\n") << QByteArray("404") << QByteArray();
    // A path climbing out with ".." gets a 404, the same as any unknown name.
    QTest::newRow("dot dot") << QByteArray("GET /../CMakeLists.txt HTTP/1.1\r\n\r\n") << QByteArray("404") << QByteArray();
    QTest::newRow("post") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << QByteArray("405") << QByteArray();
    QTest::newRow("garbage") << QByteArray("HELLO\r\n\r\n") << QByteArray("400") << QByteArray();
    // /ws without an Upgrade header is a bad request, not a page.
    QTest::newRow("ws without upgrade") << QByteArray("GET /ws HTTP/1.1\r\n\r\n") << QByteArray("400") << QByteArray();
}

void TestWebRemoteServer::pageIsServedAndNothingElse()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, bodyPart);
    const QByteArray answer = httpGet(request);
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.left(200).constData());
    QVERIFY(answer.contains(bodyPart));
    if (status == "200") {
        // Every file served carries a Content-Security-Policy header, and none contains the code:
        // a browser must bring the code itself.
        QVERIFY(answer.contains("Content-Security-Policy: "));
        QVERIFY(!answer.contains(m_server->code().toLatin1()));
    }
}

void TestWebRemoteServer::oversizedRequestHeaderIsRefused()
{
    // 17 KiB of padding passes the header cap; 15 KiB below stays under it. The refusal is logged
    // with the peer's address.
    const QByteArray request = "GET / HTTP/1.1\r\nX-Pad: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n";
    const QByteArray answer = httpGet(request);
    QVERIFY2(answer.startsWith("HTTP/1.1 431 "), answer.left(100).constData());
    QVERIFY(m_log->contains(QStringLiteral("Request header too large from 127.0.0.1")));
    // Just under the cap is fine.
    const QByteArray fits = "GET / HTTP/1.1\r\nX-Pad: " + QByteArray(15 * 1024, 'a') + "\r\n\r\n";
    QVERIFY(httpGet(fits).startsWith("HTTP/1.1 200 "));
}

void TestWebRemoteServer::otherSitesPagesAreRefused()
{
    QWebSocket socket;
    QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(m_server->port())));
    // A page of another origin asks for the upgrade. The refusal may surface as a disconnect or as
    // an error, and either one sets gone.
    request.setRawHeader("Origin", "http://evil.example");
    bool gone = false;
    connect(&socket, &QWebSocket::disconnected, this, [&] { gone = true; });
    connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [&] { gone = true; });
    socket.open(request);
    QTRY_VERIFY_WITH_TIMEOUT(gone, 10000);
    QVERIFY(socket.state() != QAbstractSocket::ConnectedState);
    QVERIFY(m_log->contains(QStringLiteral("Refused a page of another site")));
}

void TestWebRemoteServer::wrongCodeClosesWithNothingInjected_data()
{
    // sealed: hello, then the proof under a key made with this code;
    // clear: this text is the first message, as a page of before the seal sent its code.
    QTest::addColumn<QString>("first");
    QTest::addColumn<bool>("sealed");
    QTest::newRow("wrong") << QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA") << true;
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("prefix") << QStringLiteral("<prefix>") << true;
    QTest::newRow("longer") << QStringLiteral("<code>x") << true;
    QTest::newRow("other case") << QStringLiteral("<swapcase>") << true;
    // Here the key is right but the proof text is "b left", so the first message opens and still
    // does not prove the code.
    QTest::newRow("right code, other proof") << QStringLiteral("<code>") << true;
    QTest::newRow("the code in the clear") << QStringLiteral("<code>") << false;
    QTest::newRow("touch first") << QStringLiteral("s 0 100 100") << false;
    QTest::newRow("click first") << QStringLiteral("b left") << false;
    // 30 'A' characters decode to 22 bytes, under the 24 a hello nonce needs.
    QTest::newRow("hello with a short nonce") << QStringLiteral("h AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") << false;
}

void TestWebRemoteServer::wrongCodeClosesWithNothingInjected()
{
    QFETCH(QString, first);
    QFETCH(bool, sealed);
    const QString code = m_server->code();
    QString swapped;
    for (QChar c : code)
        swapped += c.isUpper() ? c.toLower() : c.toUpper();
    first.replace(QLatin1String("<prefix>"), code.left(code.size() - 1));
    first.replace(QLatin1String("<code>"), code);
    first.replace(QLatin1String("<swapcase>"), swapped);

    Browser b(m_server->port());
    QVERIFY(b.waitOpen());
    if (sealed) {
        // Only this row swaps the proof text; every other sealed row uses pageProof with a wrong
        // code.
        const bool otherProof = QByteArray(QTest::currentDataTag()) == "right code, other proof";
        QVERIFY(b.prove(first, otherProof ? QByteArray("b left") : QByteArray(webseal::pageProof)));
    } else {
        // The clear rows send the text as the very first message, with no hello at all.
        b.sendClear(first);
    }
    // Whatever the page sends after a wrong code must not reach the desktop.
    b.send(QStringLiteral("s 0 100 100"));
    b.send(QStringLiteral("m 0 200 200"));
    b.send(QStringLiteral("e 0 200 200"));
    b.send(QStringLiteral("b left"));
    QTRY_VERIFY_WITH_TIMEOUT(b.closed, 10000);
    // Every row ends with closeWrongCode, whether the proof failed or the first message was no
    // hello.
    QCOMPARE(b.closeCode, int(WebRemoteServer::closeWrongCode));
    QVERIFY(b.received.isEmpty());
    QCOMPARE(m_server->sessionCount(), 0);
    QVERIFY(m_log->contains(QStringLiteral("Wrong code from 127.0.0.1")));

    // The server still takes a good browser afterwards. The sentinel's click being the only event
    // shows nothing from the bad one got through.
    auto good = signIn(code);
    QVERIFY(good);
    sentinel(*good);
    QCOMPARE(m_events, QStringList{QStringLiteral("c right")});
}

void TestWebRemoteServer::codeMustComeInTime_data()
{
    QTest::addColumn<bool>("hello");
    QTest::newRow("nothing sent") << false;
    QTest::newRow("hello but no proof") << true;
}

void TestWebRemoteServer::codeMustComeInTime()
{
    QFETCH(bool, hello);
    Browser b(m_server->port());
    QVERIFY(b.waitOpen());
    if (hello) {
        // The desktop answers the hello (one clear message) but no proof follows.
        b.sendClear(QString::fromLatin1(b.link.hello()));
        QTRY_COMPARE_WITH_TIMEOUT(b.clear.size(), 1, 10000);
    }
    // 5000 ms on the fake clock reaches the deadline for the proof. Real waiting alone would never
    // close it, since the server follows m_clock.
    m_clock.advance(5000);
    QTRY_VERIFY_WITH_TIMEOUT(b.closed, 10000);
    QCOMPARE(b.closeCode, int(WebRemoteServer::closeWrongCode));
    QVERIFY(m_log->contains(QStringLiteral("No code from 127.0.0.1")));
}

void TestWebRemoteServer::desktopSpeaksSealedOnly()
{
    auto b = signIn(m_server->code());
    QVERIFY(b);
    // Its hello is the one clear message; the nonces differ every time.
    QCOMPARE(b->clear.size(), 1);
    auto other = signIn(m_server->code());
    QVERIFY(other);
    // Each sign-in gets a fresh desktop hello, so no two links share a key.
    QVERIFY(other->clear.first() != b->clear.first());
    QVERIFY(webseal::parseHello(b->clear.first()));
    // A tap: lifting at the same spot is held back until the double-tap window has passed.
    b->send(QStringLiteral("s 1 50 50"));
    b->send(QStringLiteral("e 1 50 50"));
    sentinel(*b);
    // 300 ms closes the double-tap window. The tap becomes a left click, and the desktop reports
    // it in a sealed "f Left Click".
    m_clock.advance(300);
    QTRY_VERIFY_WITH_TIMEOUT(b->received.contains(QStringLiteral("f Left Click")), 10000);
    // Six seconds of steady traffic, after which a sealed beat "p" must arrive.
    for (int i = 0; i < 6; ++i) {
        b->send(QStringLiteral("z 400 800"));
        m_clock.advance(1000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(b->received.contains(QStringLiteral("p")), 10000);
    QCOMPARE(b->clear.size(), 1);
    // Still one clear message in all, and every sealed one opened under the link's key.
    QCOMPARE(b->unopened, 0);
}

void TestWebRemoteServer::replayOnANewConnectionOpensNothing()
{
    // Someone recorded a whole session (hello, proof, a drag and a click) and plays it back.
    auto b = signIn(m_server->code());
    QVERIFY(b);
    b->send(QStringLiteral("s 0 10 10"));
    b->send(QStringLiteral("m 0 60 10"));
    b->send(QStringLiteral("e 0 60 10"));
    b->send(QStringLiteral("b middle"));
    sentinel(*b);
    const QStringList before = m_events;
    QVERIFY(before.contains(QStringLiteral("c middle")));

    // A new connection sends the same hello, so the page nonce is the same. The desktop's fresh
    // nonce gives a new key, and the recorded proof does not open.
    test::RawWebSocket raw;
    QVERIFY(raw.open(m_server->port()));
    raw.sendText(QString::fromLatin1(b->link.hello()));
    for (const QByteArray &box : b->sent)
        raw.send(websocket::Opcode::binary, box);
    QVERIFY(raw.waitClosed());
    QCOMPARE(raw.closeCode(), std::optional<quint16>(WebRemoteServer::closeWrongCode));
    // No binary frame came back, so no sealed "ok" or feedback reached the replayer.
    QCOMPARE(raw.count(0x2), 0);
    // Sentinel on the real link: nothing of the replay came in between.
    sentinel(*b);
    QCOMPARE(m_events, before + QStringList{QStringLiteral("c right")});
    // The original link is still the only session.
    QCOMPARE(m_server->sessionCount(), 1);
}

void TestWebRemoteServer::badMessageOnTheLinkClosesIt_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"replayed", "reordered", "forged", "truncated", "empty", "under another key",
                             "clear text", "a second hello"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void TestWebRemoteServer::badMessageOnTheLinkClosesIt()
{
    QFETCH(QString, kind);
    auto b = signIn(m_server->code());
    QVERIFY(b);
    // A click that gets through first puts the link past the proof and into use.
    b->send(QStringLiteral("b middle"));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains(QStringLiteral("c middle")), 10000);
    m_events.clear();
    // Sealed but not yet sent, this click holds the counter the server waits for next; the
    // reorder, forge and truncate rows build on it.
    const QByteArray click = b->link.out.seal("b left");
    if (kind == QLatin1String("replayed")) {
        // Resends the "b middle" box the server already opened.
        b->sendBox(b->sent.last());
    } else if (kind == QLatin1String("reordered")) {
        // "b right" gets the counter after the click and goes out first, one ahead of what the
        // server waits for.
        b->sendBox(b->link.out.seal("b right"));
        b->sendBox(click);
    } else if (kind == QLatin1String("forged")) {
        QByteArray box = click;
        // One bit of the last byte is flipped.
        box[box.size() - 1] = char(box.at(box.size() - 1) ^ 1);
        b->sendBox(box);
    } else if (kind == QLatin1String("truncated")) {
        b->sendBox(click.left(webseal::macBytes - 1));
    } else if (kind == QLatin1String("empty")) {
        b->sendBox({});
    } else if (kind == QLatin1String("under another key")) {
        // The stream seals counter() - 1 fillers, so its next box carries exactly the counter the
        // server waits for. The box then fails on the key alone.
        webseal::Stream other(webseal::deriveKey("x", b->link.nonce, b->link.nonce), webseal::Direction::fromPage);
        for (quint64 i = 0; i < b->link.out.counter() - 1; ++i)
            other.seal("z 1 1");
        b->sendBox(other.seal("b left"));
    } else if (kind == QLatin1String("clear text")) {
        b->sendClear(QStringLiteral("b left"));
    } else {
        // A second hello on a signed-in link is clear text like any other.
        b->sendClear(QString::fromLatin1(b->link.hello()));
    }
    // The link is done: what follows, even well sealed, is not looked at.
    b->send(QStringLiteral("b left"));
    QTRY_VERIFY_WITH_TIMEOUT(b->closed, 10000);
    // After sign-in a bad message closes with closePolicyViolation, not closeWrongCode.
    QCOMPARE(b->closeCode, int(websocket::closePolicyViolation));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->sessionCount(), 0, 10000);
    // Clear text and a second hello log the unsealed line; every other row logs the does-not-open
    // line.
    const QString line = kind.startsWith(QLatin1String("clear")) || kind.startsWith(QLatin1String("a second"))
        ? QStringLiteral("Unsealed message from 127.0.0.1")
        : QStringLiteral("A message that does not open (forged or replayed) from 127.0.0.1");
    QCOMPARE(m_log->count(line), 1);

    // Logged once, however often it happens.
    auto again = signIn(m_server->code());
    QVERIFY(again);
    // The new browser replays its own last box, its proof. The log line count stays at 1.
    again->sendBox(again->sent.last());
    QTRY_VERIFY_WITH_TIMEOUT(again->closed, 10000);
    QCOMPARE(m_log->count(line), 1);

    auto good = signIn(m_server->code());
    QVERIFY(good);
    sentinel(*good);
    QCOMPARE(m_events, QStringList{QStringLiteral("c right")});
}

void TestWebRemoteServer::malformedMessagesInjectNothing_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("closes");
    QTest::addColumn<bool>("wellFormed");
    // Each fails WebRemoteMessage::parse and is dropped. The link stays open and nothing is
    // injected: unknown kinds, wrong field counts, non-decimal or out-of-range numbers, doubled
    // spaces, control characters and over-long text.
    const QStringList bad = {
        QString(), QStringLiteral("x"), QStringLiteral("s"), QStringLiteral("s "), QStringLiteral("s 0 1"),
        QStringLiteral("s 0 1 2 3"), QStringLiteral("s a 1 2"), QStringLiteral("s -1 1 2"),
        QStringLiteral("s 0 nan 2"), QStringLiteral("s 0 inf 2"), QStringLiteral("s 0 1e999 2"),
        QStringLiteral("s 0 0x10 2"), QStringLiteral("s 0  1 2"), QStringLiteral("s 9999999999 1 2"),
        QStringLiteral("s 0 200000 1"), QStringLiteral("q 0 1 2"), QStringLiteral("sm 0 1 2"),
        QStringLiteral("s 0 1 2 1 1 1 2 1 1 3 1 1 4 1 1 5 1 1 6 1 1 7 1 1 8 1 1 9 1 1 10 1 1"),
        QStringLiteral("z 0 10"), QStringLiteral("z 10"), QStringLiteral("z 1e9 10"), QStringLiteral("z -5 10"),
        QStringLiteral("t "), QStringLiteral("t a\u0001b"), QStringLiteral("t a\u007fb"),
        QStringLiteral("t ") + QString(300, u'a'),
        QStringLiteral("k"), QStringLiteral("k rm -rf /"), QStringLiteral("k shift"), QStringLiteral("k cmd"),
        QStringLiteral("k ENTER"), QStringLiteral("b"), QStringLiteral("b top"), QStringLiteral("o 1 1"),
        QStringLiteral("o 0 1 0"), QStringLiteral("o 1 1 2"), QStringLiteral("o 11 1 0"), QStringLiteral("o nan 1 0"),
        QStringLiteral("\u00e9 0 1 2"), QStringLiteral("{\"t\":\"c\"}"),
    };
    for (const QString &m : bad)
        QTest::newRow(qPrintable(m.isEmpty() ? QStringLiteral("(empty)") : m.left(40))) << m << false << false;
    // Over 4000 characters closes the link rather than being dropped.
    QTest::newRow("too big") << QStringLiteral("s 0 1 2") + QString(4000, u' ') << true << false;
    // Well formed, but for a finger that never landed.
    for (const char *m : {"m 7 10 10", "e 7 10 10", "c 7 10 10"})
        QTest::newRow(m) << QString::fromLatin1(m) << false << true;
}

void TestWebRemoteServer::malformedMessagesInjectNothing()
{
    QFETCH(QString, message);
    QFETCH(bool, closes);
    QFETCH(bool, wellFormed);
    auto b = signIn(m_server->code());
    QVERIFY(b);
    b->send(message);
    if (closes) {
        QTRY_VERIFY_WITH_TIMEOUT(b->closed, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_server->sessionCount(), 0, 10000);
        // After a close, a fresh browser carries the sentinel.
        b = signIn(m_server->code());
        QVERIFY(b);
    }
    sentinel(*b);
    // Only the sentinel's click was injected.
    QCOMPARE(m_events, QStringList{QStringLiteral("c right")});
    // Also checks the parser's own verdict on the row's message.
    QCOMPARE(WebRemoteMessage::parse(message).has_value(), wellFormed);
}

void TestWebRemoteServer::gesturesReachTheController()
{
    auto b = signIn(m_server->code());
    QVERIFY(b);
    b->send(QStringLiteral("z 400 800"));
    b->send(QStringLiteral("o 2 1 0"));
    // One finger: the first 10 px are the tap circle; after that every step
    // counts, times the page's pointer speed.
    b->send(QStringLiteral("s 3 100 100"));
    // Twelve moves of 5 px from 100. The first two, to 105 and 110, stay inside the tap circle,
    // which leaves ten that count.
    for (int x = 105; x <= 160; x += 5)
        b->send(QStringLiteral("m 3 %1 100").arg(x));
    b->send(QStringLiteral("e 3 160 100"));
    sentinel(*b);
    // Steps to 115…160 count: 10 steps of 5 px, times 2.
    QCOMPARE(m_controller->cursorX(), 100.0);
    // All moves are horizontal and the cursor starts at 0, 0 here.
    QCOMPARE(m_controller->cursorY(), 0.0);

    // A tap is a left click once the double-tap window has passed.
    m_events.clear();
    b->send(QStringLiteral("s 1 50 50"));
    b->send(QStringLiteral("e 1 50 50"));
    b->send(QStringLiteral("b right"));
    // The right click is dispatched at once while the tap waits on the double-tap window, so only
    // one event is in so far.
    QTRY_COMPARE_WITH_TIMEOUT(m_events.size(), 1, 10000);
    m_clock.advance(300);
    // The right click comes before the left: the tap was held until the clock passed its window.
    QCOMPARE(m_events, (QStringList{QStringLiteral("c right"), QStringLiteral("c left")}));
    QTRY_VERIFY_WITH_TIMEOUT(b->received.contains(QStringLiteral("f Left Click")), 10000);

    // Two fingers moving together scroll.
    m_events.clear();
    // Two touch ids, 0 and 1, move down together in 10 px steps to 200.
    b->send(QStringLiteral("s 0 100 100 1 150 100"));
    for (int y = 110; y <= 200; y += 10)
        b->send(QStringLiteral("m 0 100 %1 1 150 %1").arg(y));
    // 40 ms pass before the lift.
    m_clock.advance(40);
    b->send(QStringLiteral("e 0 100 200 1 150 200"));
    b->send(QStringLiteral("b right"));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains(QStringLiteral("c right")), 10000);
    QVERIFY2(m_events.contains(QStringLiteral("s ")), qPrintable(m_events.join(u'|')));
    QVERIFY(m_events.contains(QStringLiteral("se ")));
    // The scroll events reached the injector as vertical scrolling.
    QVERIFY(m_injector->actions.filter(QStringLiteral("vscroll")).size() > 0);
}

void TestWebRemoteServer::typedTextBecomesKeys()
{
    auto b = signIn(m_server->code());
    QVERIFY(b);
    b->send(QStringLiteral("t Hi! é\n\U0001F600"));
    b->send(QStringLiteral("k backspace"));
    b->send(QStringLiteral("k volumeup"));
    sentinel(*b);
    // The capital H and '!' arrive wrapped in shift down and up. Space and newline become named
    // keys, while é and the emoji pass as keys without a key code.
    QCOMPARE(m_events, (QStringList{
                           "kd shift", "k h", "ku shift", "k i", "kd shift", "k 1", "ku shift", "k space",
                           "k é", "k enter", QStringLiteral("k \U0001F600"), "k backspace", "k volumeup", "c right",
                       }));
    // Characters without a key go through the injector's text path, whole.
    QVERIFY(m_injector->actions.contains(QStringLiteral("text é")));
    QVERIFY(m_injector->actions.contains(QStringLiteral("text \U0001F600")));
}

void TestWebRemoteServer::atMostFourBrowsers()
{
    std::vector<std::unique_ptr<Browser>> browsers;
    for (int i = 0; i < 4; ++i) {
        browsers.push_back(signIn(m_server->code()));
        QVERIFY(browsers.back());
    }
    QCOMPARE(m_server->sessionCount(), 4);
    // The right code is proven, and the fifth is still closed with closeBusy and never hears "ok".
    Browser fifth(m_server->port());
    QVERIFY(fifth.waitOpen());
    QVERIFY(fifth.prove(m_server->code()));
    QTRY_VERIFY_WITH_TIMEOUT(fifth.closed, 10000);
    QCOMPARE(fifth.closeCode, int(WebRemoteServer::closeBusy));
    QVERIFY(fifth.received.isEmpty());
    QCOMPARE(m_server->sessionCount(), 4);

    // A slot frees only once the server has seen the close, hence the wait for 3.
    browsers.front()->socket->close();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->sessionCount(), 3, 10000);
    auto again = signIn(m_server->code());
    QVERIFY(again);
    QCOMPARE(m_server->sessionCount(), 4);
    sentinel(*again);
}

void TestWebRemoteServer::newCodeDisconnectsEveryBrowser()
{
    const QString old = m_server->code();
    auto a = signIn(old);
    auto b = signIn(old);
    QVERIFY(a && b);
    // A drag-locked button must not stay down when its browser is cut off.
    a->send(QStringLiteral("s 0 10 10"));
    a->send(QStringLiteral("e 0 10 10"));
    a->send(QStringLiteral("s 0 10 10"));
    a->send(QStringLiteral("m 0 40 10"));
    QTRY_VERIFY_WITH_TIMEOUT(m_events.contains(QStringLiteral("d left")), 10000);

    QSignalSpy changed(m_server.get(), &WebRemoteServer::changed);
    // newCode acts at once: the signal, the stored code, zero sessions and the release "u left"
    // are all checked before the event loop runs.
    m_server->newCode();
    QCOMPARE(changed.size(), 1);
    QVERIFY(m_server->code() != old);
    QCOMPARE(m_prefs.value(WebRemoteServer::keyCode).toString(), m_server->code());
    QCOMPARE(m_server->sessionCount(), 0);
    QCOMPARE(m_events.last(), QStringLiteral("u left"));
    QTRY_VERIFY_WITH_TIMEOUT(a->closed && b->closed, 10000);
    QCOMPARE(a->closeCode, int(WebRemoteServer::closeNewCode));
    QCOMPARE(b->closeCode, int(WebRemoteServer::closeNewCode));

    // The old code no longer signs in; the new one does.
    QVERIFY(!signIn(old));
    auto fresh = signIn(m_server->code());
    QVERIFY(fresh);
    sentinel(*fresh);
}

void TestWebRemoteServer::silentBrowserIsClosed()
{
    auto b = signIn(m_server->code());
    QVERIFY(b);
    // Nothing heard for the dead time: closed without waiting for a close handshake.
    m_clock.advance(15000);
    QTRY_VERIFY_WITH_TIMEOUT(b->closed, 10000);
    // The session is gone as well as the socket.
    QCOMPARE(m_server->sessionCount(), 0);
    QVERIFY(m_log->contains(QStringLiteral("Browser silent, closed: 127.0.0.1")));
}

void TestWebRemoteServer::pageHearsABeatWhileBusy()
{
    auto b = signIn(m_server->code());
    QVERIFY(b);
    // No beat right after sign-in.
    QVERIFY(!b->received.contains(QStringLiteral("p")));
    // The page keeps talking, so no ping is due; the beat comes all the same.
    for (int i = 0; i < 6; ++i) {
        b->send(QStringLiteral("z 400 800"));
        m_clock.advance(1000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(b->received.contains(QStringLiteral("p")), 10000);
}

void TestWebRemoteServer::codeNeverLogged()
{
    auto b = signIn(m_server->code());
    QVERIFY(b);
    Browser wrong(m_server->port());
    QVERIFY(wrong.waitOpen());
    // A wrong attempt adds log lines that might carry a code.
    QVERIFY(wrong.prove(m_server->code() + QStringLiteral("x")));
    QTRY_VERIFY_WITH_TIMEOUT(wrong.closed, 10000);
    m_server->newCode();
    // The code also travels in a URL fragment, and the request logs nothing of it.
    httpGet("GET /#" + m_server->code().toLatin1() + " HTTP/1.1\r\n\r\n");
    // More than three lines, so the search below has lines to search.
    QVERIFY(m_log->lines().size() > 3);
    for (const QString &line : m_log->lines())
        QVERIFY2(!line.contains(m_server->code().left(8)) , qPrintable(line));
}

void TestWebRemoteServer::listenOnEveryAddress(qint64 maxQueuedBytes)
{
    m_server.reset();
    WebRemoteServer::Options o;
    o.port = 0;
    o.bindAddress = QHostAddress::AnyIPv4;
    o.preferences = &m_prefs;
    o.clock = &m_clock;
    // Caps what may wait unsent for one browser; browserThatDoesNotReadIsClosed sets 32 KiB.
    o.maxQueuedBytes = maxQueuedBytes;
    o.dispatchEvent = [this](const MouseEvent &e) {
        m_events << eventText(e);
        m_controller->dispatch(e);
    };
    m_server = std::make_unique<WebRemoteServer>(o);
    QVERIFY(m_server->start());
}

QByteArray TestWebRemoteServer::httpGetFrom(const QHostAddress &from, const QByteArray &request)
{
    QTcpSocket socket;
    QByteArray answer;
    // An address that cannot be bound returns a text that fails the caller's startsWith check.
    if (!socket.bind(from, 0))
        return "(cannot bind)";
    connect(&socket, &QTcpSocket::readyRead, this, [&] { answer += socket.readAll(); });
    connect(&socket, &QTcpSocket::connected, this, [&] { socket.write(request); });
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    (void)QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    answer += socket.readAll();
    return answer;
}

void TestWebRemoteServer::unmaskedAndMalformedFramesAreProtocolErrors_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("frame");
    QTest::newRow("the hello, unmasked") << false << QStringLiteral("unmasked hello");
    QTest::newRow("a ping before the code, unmasked") << false << QStringLiteral("unmasked ping");
    QTest::newRow("a click, unmasked") << true << QStringLiteral("unmasked click");
    QTest::newRow("a ping, unmasked") << true << QStringLiteral("unmasked ping");
    QTest::newRow("reserved bits") << true << QStringLiteral("reserved bits");
    QTest::newRow("unknown opcode") << true << QStringLiteral("opcode 5");
    QTest::newRow("fragmented ping") << true << QStringLiteral("fragmented ping");
}

void TestWebRemoteServer::unmaskedAndMalformedFramesAreProtocolErrors()
{
    QFETCH(bool, signedIn);
    QFETCH(QString, frame);
    test::RawWebSocket raw;
    QVERIFY(raw.open(m_server->port()));
    PageLink link;
    if (signedIn) {
        // signInRaw signs this raw socket in with the code, keying link.
        QVERIFY(signInRaw(raw, m_server->code(), link));
        QCOMPARE(m_server->sessionCount(), 1);
    }
    using websocket::Opcode;
    if (frame == QLatin1String("unmasked hello"))
        raw.sendText(QString::fromLatin1(link.hello()), false);
    else if (frame == QLatin1String("unmasked ping"))
        raw.send(Opcode::ping, "x", false);
    else if (frame == QLatin1String("unmasked click"))
        raw.send(Opcode::binary, link.out.seal("b left"), false);
    else if (frame == QLatin1String("reserved bits"))
        raw.socket.write(QByteArray("\xc1\x80\0\0\0\0", 6));
    else if (frame == QLatin1String("opcode 5"))
        raw.socket.write(QByteArray("\x85\x80\0\0\0\0", 6));
    else if (frame == QLatin1String("fragmented ping"))
        raw.socket.write(QByteArray("\x09\x80\0\0\0\0", 6));
    // Anything after it is not looked at.
    if (signedIn)
        raw.send(Opcode::binary, link.out.seal("b middle"));
    else
        raw.sendText(QString::fromLatin1(link.hello()));
    QVERIFY(raw.waitClosed());
    QCOMPARE(raw.closeCode(), std::optional<quint16>(websocket::closeProtocolError));
    // Before sign-in not even the valid hello is answered.
    if (!signedIn)
        QVERIFY(raw.texts().isEmpty());
    QVERIFY(m_log->contains(QStringLiteral("WebSocket protocol error")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->sessionCount(), 0, 10000);
    // Neither a session nor a waiting browser is left over.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->browserCount(), 0, 10000);

    auto good = signIn(m_server->code());
    QVERIFY(good);
    sentinel(*good);
    QCOMPARE(m_events, QStringList{QStringLiteral("c right")});
}

void TestWebRemoteServer::pingsBeforeTheCodeBuyNoTime()
{
    test::RawWebSocket raw;
    QVERIFY(raw.open(m_server->port()));
    // A ping each second is answered, but the code is still due five
    // seconds after the upgrade.
    for (int second = 0; second < 5; ++second) {
        raw.send(websocket::Opcode::ping, QByteArray::number(second));
        // pump() reads the frames that have arrived; count(0xA) counts pongs, one per ping.
        QTRY_COMPARE_WITH_TIMEOUT((raw.pump(), raw.count(0xA)), second + 1, 10000);
        // Each second the raw browser is still there and waiting.
        QCOMPARE(m_server->browserCount(), 1);
        // Five advances of 1000 ms make 5000 ms in all, so the deadline passes despite the
        // answered pings.
        m_clock.advance(1000);
    }
    QVERIFY(raw.waitClosed());
    QCOMPARE(raw.closeCode(), std::optional<quint16>(WebRemoteServer::closeWrongCode));
    QVERIFY(m_log->contains(QStringLiteral("No code from 127.0.0.1")));
}

void TestWebRemoteServer::floodBeforeTheCodeIsCut()
{
    test::RawWebSocket raw;
    QVERIFY(raw.open(m_server->port()));
    // More than the code could ever take, in pings nobody reads the answers to.
    for (int i = 0; i < 200; ++i)
        raw.send(websocket::Opcode::ping, QByteArray(125, 'p'));
    QVERIFY(raw.waitClosed());
    QCOMPARE(raw.closeCode(), std::optional<quint16>(websocket::closePolicyViolation));
    QVERIFY(m_log->contains(QStringLiteral("Too much before the code from 127.0.0.1")));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->browserCount(), 0, 10000);

    // The same again and again is one line, then a count after ten seconds.
    for (int i = 0; i < 5; ++i) {
        test::RawWebSocket again;
        QVERIFY(again.open(m_server->port()));
        // 20 pings of 125 bytes, 2500 bytes, is still enough to be cut.
        for (int j = 0; j < 20; ++j)
            again.send(websocket::Opcode::ping, QByteArray(125, 'p'));
        QVERIFY(again.waitClosed());
    }
    // Five more cuts from the same address are one log line, not six.
    QCOMPARE(m_log->count(QStringLiteral("Too much before the code from 127.0.0.1")), 1);
    m_clock.advance(10000);
    // After 10 s the repeats are summed in one line.
    QTRY_VERIFY_WITH_TIMEOUT(m_log->contains(QStringLiteral("Too much before the code from 127.0.0.1 (5 more in 10 s)")), 10000);

    auto good = signIn(m_server->code());
    QVERIFY(good);
    sentinel(*good);
}

void TestWebRemoteServer::browserThatDoesNotReadIsClosed()
{
    // A 32 KiB queue cap, so the close comes after fewer clicks.
    listenOnEveryAddress(32 * 1024);
    test::RawWebSocket raw;
    // A small kernel receive buffer fills fast once nothing is read.
    raw.receiveBuffer = 4096;
    QVERIFY(raw.open(m_server->port()));
    PageLink link;
    QVERIFY(signInRaw(raw, m_server->code(), link));
    // From now on nothing is read: what the server sends piles up in the
    // kernel, then in the server's queue, until the cap closes it. Every
    // click is answered with its own feedback message (pings in a burst
    // share one pong, so they would not pile up reliably).
    raw.socket.setReadBufferSize(1);
    raw.socket.readAll();
    int clicks = 0;
    bool closed = false;
    // Stops at the log line, at the socket dropping, or after 200000 clicks.
    while (!closed && clicks < 200000 && raw.socket.state() == QAbstractSocket::ConnectedState) {
        raw.send(websocket::Opcode::binary, link.out.seal("b left"));
        raw.socket.flush();
        ++clicks;
        // Two turns of the event loop let the server read the click and queue its feedback.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        closed = m_log->contains(QStringLiteral("Browser not reading, closed: 127.0.0.1"));
    }
    if (!closed)
        closed = QTest::qWaitFor([&] { return m_log->contains(QStringLiteral("Browser not reading, closed: 127.0.0.1")); }, 10000);
    QVERIFY2(closed, qPrintable(QStringLiteral("%1 clicks sent").arg(clicks)));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->sessionCount(), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->browserCount(), 0, 10000);
    auto good = signIn(m_server->code());
    QVERIFY(good);
    sentinel(*good);
}

void TestWebRemoteServer::halfOpenRequestsCannotLockOthersOut()
{
    listenOnEveryAddress();
    const QByteArray page = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> held;
    int dropped = 0;
    auto holdFrom = [&](const QHostAddress &from, int n) {
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<QTcpSocket>();
            QVERIFY(s->bind(from, 0));
            QTcpSocket *raw = s.get();
            // The head never gets its closing blank line, so each request stays pending.
            connect(raw, &QTcpSocket::connected, this, [raw] { raw->write("GET / HTTP/1.1\r\nHost: x\r\n"); });
            // Counted once, however the end shows itself (reset or close).
            connect(raw, &QTcpSocket::stateChanged, this, [&dropped](QAbstractSocket::SocketState state) {
                if (state == QAbstractSocket::UnconnectedState)
                    ++dropped;
            });
            raw->connectToHost(QHostAddress::LocalHost, m_server->port());
            held.push_back(std::move(s));
        }
    };

    // One host opens twenty-four requests and never ends them: it keeps six.
    holdFrom(QHostAddress(QStringLiteral("127.0.0.2")), 24);
    // Of 24, six are kept, so 18 are dropped.
    QTRY_COMPARE_WITH_TIMEOUT(dropped, 18, 20000);
    QCOMPARE(m_server->pendingRequestCount(), 6);
    // Another host loads the page every time meanwhile.
    for (int i = 0; i < 20; ++i)
        QVERIFY(httpGetFrom(QHostAddress(QStringLiteral("127.0.0.3")), page).startsWith("HTTP/1.1 200 "));

    // Four more hosts take every slot there is: a fifth still gets in.
    for (int host = 4; host <= 7; ++host)
        holdFrom(QHostAddress(QStringLiteral("127.0.0.%1").arg(host)), 6);
    // Four hosts add 24 more, and pending stops at 16: ten are kept, 14 dropped, 18 + 14 in all.
    QTRY_COMPARE_WITH_TIMEOUT(dropped, 18 + 14, 20000);
    QCOMPARE(m_server->pendingRequestCount(), 16);
    for (int i = 0; i < 5; ++i)
        QVERIFY(httpGetFrom(QHostAddress(QStringLiteral("127.0.0.9")), page).startsWith("HTTP/1.1 200 "));

    // An unfinished request holds its slot for three seconds at most.
    m_clock.advance(3000);
    QTRY_COMPARE_WITH_TIMEOUT(m_server->pendingRequestCount(), 0, 10000);
    // 48 is every socket opened, 24 + 24.
    QTRY_COMPARE_WITH_TIMEOUT(dropped, 48, 20000);
}

void TestWebRemoteServer::waitingBrowsersAreSharedOut()
{
    listenOnEveryAddress();
    // One host opens four WebSockets and gives no code: it keeps two.
    std::vector<std::unique_ptr<test::RawWebSocket>> sockets;
    for (int i = 0; i < 4; ++i) {
        sockets.push_back(std::make_unique<test::RawWebSocket>());
        // The second argument binds the client to that source address.
        QVERIFY(sockets.back()->open(m_server->port(), QHostAddress(QStringLiteral("127.0.0.2"))));
    }
    // The first two are closed with closeWrongCode and the newest two stay.
    QVERIFY(sockets[0]->waitClosed());
    QVERIFY(sockets[1]->waitClosed());
    QCOMPARE(sockets[0]->closeCode(), std::optional<quint16>(WebRemoteServer::closeWrongCode));
    QCOMPARE(sockets[2]->socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(sockets[3]->socket.state(), QAbstractSocket::ConnectedState);

    // Two more hosts fill the house; a browser from a fourth signs in.
    for (int host = 3; host <= 4; ++host) {
        sockets.push_back(std::make_unique<test::RawWebSocket>());
        QVERIFY(sockets.back()->open(m_server->port(), QHostAddress(QStringLiteral("127.0.0.%1").arg(host))));
    }
    auto good = signIn(m_server->code());
    QVERIFY(good);
    sentinel(*good);
    // The host with the most made way.
    QVERIFY(sockets[2]->waitClosed());
    QCOMPARE(sockets[3]->socket.state(), QAbstractSocket::ConnectedState);
}

void TestWebRemoteServer::requestHeadsInPiecesAndFolded_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QByteArray>("status");
    QList<QByteArray> bytes;
    // The head is sent one byte at a time.
    for (char c : QByteArray("GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n"))
        bytes << QByteArray(1, c);
    QTest::newRow("byte by byte") << bytes << QByteArray("200");
    // The blank line's last newline comes on its own.
    QTest::newRow("the blank line cut") << QList<QByteArray>{"GET / HTTP/1.1\r\nHost: x\r\n\r", "\n"}
                                        << QByteArray("200");
    // A line starting with a space continues the previous field (an obsolete fold), which gets a
    // 400.
    QTest::newRow("a folded field")
        << QList<QByteArray>{"GET / HTTP/1.1\r\nX-A: 1\r\n", " Origin: http://x\r\n\r\n"} << QByteArray("400");
    // The first piece ends at 10023 bytes and has no end of head. The second brings the total to
    // 16523, which trips the cap.
    QTest::newRow("the cap passed in pieces")
        << QList<QByteArray>{"GET / HTTP/1.1\r\nX-Pad: " + QByteArray(10000, 'a'), QByteArray(6500, 'a')}
        << QByteArray("431");
}

void TestWebRemoteServer::requestHeadsInPiecesAndFolded()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QByteArray, status);
    QTcpSocket socket;
    QByteArray answer;
    connect(&socket, &QTcpSocket::readyRead, this, [&] { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::ConnectedState, 10000);
    for (const QByteArray &piece : pieces) {
        socket.write(piece);
        // Each piece out on its own before the next, so the server reads them apart.
        QTRY_COMPARE_WITH_TIMEOUT(socket.bytesToWrite(), qint64(0), 10000);
        // A short real wait keeps the pieces in separate segments.
        QTest::qWait(5);
    }
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 10000);
    answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 " + status + ' '), answer.left(200).constData());
}

void TestWebRemoteServer::framesBehindTheUpgradeHeadAreRead()
{
    // A client may send its first frame with its request, in one write: it
    // is not lost with the head.
    QTcpSocket socket;
    QByteArray answer;
    connect(&socket, &QTcpSocket::readyRead, this, [&] { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, m_server->port());
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::ConnectedState, 10000);
    // A 16-byte key in base64, as the handshake asks; the frames below all use one mask.
    const QByteArray key = QByteArray("fedcba9876543210").toBase64();
    const quint32 mask = 0x5eed1e55;
    PageLink link;
    // The head and a masked text frame carrying the page's hello go out in one write.
    socket.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n"
                 + websocket::encodeFrame(websocket::Opcode::text, link.hello(), true, mask));
    // The desktop's hello: one short text frame behind its 101.
    QTRY_VERIFY_WITH_TIMEOUT(answer.contains("\r\n\r\n\x81"), 10000);
    QVERIFY2(answer.startsWith("HTTP/1.1 101 "), answer.left(200).constData());
    QVERIFY(answer.contains("Sec-WebSocket-Accept: " + websocket::acceptKey(key)));
    // at is the frame's first byte. The low 7 bits of the next byte are the payload length, and
    // the short hello starts at at + 2.
    const qsizetype at = answer.indexOf("\r\n\r\n\x81") + 4;
    // Waits until the whole hello payload is in.
    QTRY_VERIFY_WITH_TIMEOUT(answer.size() >= at + 2 && answer.size() >= at + 2 + (answer.at(at + 1) & 0x7f), 10000);
    QVERIFY(link.answer(m_server->code(), answer.mid(at + 2, answer.at(at + 1) & 0x7f)));
    // Sealed in order: each takes the next counter.
    const QByteArray proof = link.out.seal(webseal::pageProof);
    const QByteArray click = link.out.seal("b right");
    // The proof and the click go out in one write and are read in order.
    socket.write(websocket::encodeFrame(websocket::Opcode::binary, proof, true, mask)
                 + websocket::encodeFrame(websocket::Opcode::binary, click, true, mask));
    QTRY_VERIFY_WITH_TIMEOUT(!m_injector->actions.filter(QStringLiteral("up right")).isEmpty(), 10000);
    // Sign-in and the click both came from frames packed together.
    QCOMPARE(m_server->sessionCount(), 1);
}

QTEST_MAIN(TestWebRemoteServer)
#include "tst_web_remote_server.moc"
