// The phone's connection service against small desktops on loopback that
// speak version 2 of the control protocol (TLS, pairing, sealed datagrams),
// ports passed in.
#include "../phone/loopback_desktop.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/preferences_store.h"
#include "models/app_settings.h"
#include "phone/connection_service.h"
#include "phone/paired_desktops.h"
#include "phone/sound_control.h"
#include "test_helpers.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

// Runs connect() and keeps its result where the test can see it.
QCoro::Task<> runConnect(ConnectionService *service, QString ip, std::optional<bool> *result)
{
    *result = co_await service->connect(ip);
}

// Records each sound callback as text so tests can compare the calls in order. The second argument
// of onConnected is ignored.
struct RecordingSound : SoundControl {
    QStringList calls;
    void onConnected(const QString &ip, const QByteArray & = {}) override { calls.append("connected " + ip); }
    void onDisconnected() override { calls.append("disconnected"); }
};

// A version-2 control server that answers the hello line with fixed bytes (or never).
class ScriptedServer : public QObject {
public:
    // Listens with TLS under a freshly generated identity. Port 0 lets the system choose, and
    // port() reads the result back.
    explicit ScriptedServer(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0)
        : identity(Identity::generate(QStringLiteral("scripted"))), server(ChannelGreeter::Options{&identity})
    {
        QVERIFY(server.listen(address, port));
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            // Takes every pending connection in one pass. Each socket becomes a child, so it lives
            // and dies with the server, and clients keeps them in arrival order.
            while (auto *s = qobject_cast<QSslSocket *>(server.nextPendingConnection())) {
                s->setParent(this);
                clients.append(s);
                // Once any client was not encrypted when accepted, this stays false for good.
                encrypted = encrypted && s->isEncrypted();
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
                // Reads at once, since bytes may already be buffered before readyRead was
                // connected.
                onData(s);
            }
        });
    }
    void onData(QSslSocket *s)
    {
        received += s->readAll();
        // The answer goes out once, after the first newline, which ends the phone's hello line.
        // With no answer set the server stays silent, which the time-out tests rely on.
        if (answer && received.contains('\n')) {
            s->write(*answer);
            answer.reset();
        }
    }
    quint16 port() const { return server.serverPort(); }
    // The most recent client, or nullptr before any. The QPointer turns null if that socket was
    // deleted.
    QSslSocket *client() const { return clients.isEmpty() ? nullptr : clients.last().data(); }

    Identity identity;
    ChannelServer server;
    // Set before the phone connects and reset once written.
    std::optional<QByteArray> answer;
    QByteArray received;
    bool encrypted = true;
    QList<QPointer<QSslSocket>> clients;
};

// Builds one ConnectionService wired to a fake clock, in-memory preferences, a recording sound
// sink and a phone identity. The members the options point to are declared before service, so they
// are built first. With the explicit reset in the destructor, they outlive it.
struct Fixture {
    FakeClock clock;
    MemoryPreferencesStore prefs;
    RecordingSound sound;
    Identity identity = Identity::generate(QStringLiteral("phone"));
    // Taken from freePort() when the caller passes 0.
    quint16 eventPort;
    std::unique_ptr<ConnectionService> service;

    explicit Fixture(quint16 controlPort, bool useFakeClock = true, quint16 eventPort_ = 0,
                     const Identity *phoneIdentity = nullptr)
        : eventPort(eventPort_ ? eventPort_ : freePort())
    {
        // The sound sink is process-wide: set here, and cleared in the destructor after the
        // service is gone.
        SoundControl::setInstance(&sound);
        ConnectionService::Options o;
        o.controlPort = controlPort;
        o.eventPort = eventPort;
        // With useFakeClock false no clock is passed in; otherwise time moves only through
        // clock.advance.
        o.clock = useFakeClock ? static_cast<Clock *>(&clock) : nullptr;
        o.preferences = &prefs;
        // Against a LoopbackDesktop the phone must present the identity that desktop expects.
        o.identity = phoneIdentity ? phoneIdentity : &identity;
        o.deviceName = QStringLiteral("test-phone");
        service = std::make_unique<ConnectionService>(o);
    }
    // Against a LoopbackDesktop, with the key that desktop expects of the phone.
    explicit Fixture(const LoopbackDesktop &desk, bool useFakeClock = true)
        : Fixture(desk.controlPort(), useFakeClock, desk.eventPort(), &desk.phoneIdentity)
    {
    }
    ~Fixture()
    {
        // The service goes first, before the sound instance is cleared and before the members it
        // was given are destroyed.
        service.reset();
        SoundControl::setInstance(nullptr);
    }
    // This phone already paired with the desktop holding keyId.
    void pin(const QByteArray &keyId, const QString &name = QStringLiteral("known"),
             const QString &address = QStringLiteral("127.0.0.1"))
    {
        PairedDesktops paired = PairedDesktops::load(&prefs);
        // Writes a paired entry to prefs, so the next hello goes out pinned, as handshakeReplies
        // checks.
        QVERIFY(paired.remember(keyId, name, address));
    }
};

QStringList messages(const LogCapture &log)
{
    // Keeps only the service's log lines and strips their time stamps, so they compare equal
    // across runs.
    QStringList out;
    for (const QString &line : log.matching(QStringLiteral("[TW-CLIENT ")))
        out.append(LogCapture::stripTime(line));
    return out;
}

// The kinds of the messages a desktop received, in order.
QStringList kinds(const QList<secure::Message> &list)
{
    // Names each message by its variant alternative; any other alternative counts as "other".
    QStringList out;
    for (const secure::Message &m : list)
        out.append(std::holds_alternative<secure::Hello>(m)    ? "hello"
                   : std::holds_alternative<secure::Reveal>(m) ? "reveal"
                   : std::holds_alternative<secure::Bye>(m)    ? "bye"
                                                               : "other");
    return out;
}

// One compact JSON object plus a newline, the framing a handshake reply uses. The scripted server
// answers once it sees a newline.
QByteArray line(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n'; }

} // namespace

class TestConnectionService : public QObject {
    Q_OBJECT

private slots:
    // First meeting: pairing with the code, then sealed events the desktop
    // opens; the goodbye; the second meeting needs no code.
    void pairsThenSendsSealedEvents()
    {
        LogCapture log;
        LoopbackDesktop desk;
        Fixture f(desk, false);
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        f.service->sendMove(1, 1); // before the handshake: dropped without a word
        QSignalSpy changed(f.service.get(), &ConnectionService::changed);
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
        QCOMPARE(changed.count(), 3); // connecting, pairing, connected
        QCOMPARE(f.service->serverName(), QStringLiteral("studio-pc"));
        QCOMPARE(f.service->serverIp(), QStringLiteral("127.0.0.1"));
        // The key the service reports is the one the desktop holds.
        QCOMPARE(f.service->serverKeyId(), desk.identity.keyId());
        QCOMPARE(f.service->errorMessage(), QString());
        QCOMPARE(f.service->pairingCode(), QString()); // only while pairing
        QVERIFY(f.sound.calls.isEmpty()); // sound_enabled is off by default
        QCOMPARE(desk.plainConnections, 0);
        // The desktop saw the phone's own key and the name from the hello. The hello was not
        // pinned because nothing was paired yet.
        QCOMPARE(desk.peer()->phoneKeyId, desk.phoneIdentity.keyId());
        QVERIFY(desk.peer()->commitmentKept);
        QCOMPARE(desk.peer()->hello->name, QStringLiteral("test-phone"));
        QVERIFY(!desk.peer()->hello->pinned);

        // Expected log lines, compared below by prefix only. Lines that go on with a local port or
        // another varying value still match on their fixed start.
        const QStringList expected{
            "connect() called ip=127.0.0.1",
            "state: ConnectionState.disconnected → ConnectionState.connecting",
            QStringLiteral("Opening TCP socket to 127.0.0.1:%1").arg(desk.controlPort()),
            QStringLiteral("Socket opened localPort="),
            "Single TCP subscription attached",
            "Hello sent (pinned=false), waiting for response...",
            "TCP data received: \"pair\"",
            "Handshake response: \"pair\"",
            QStringLiteral("Waiting for the desktop to allow this phone (code %1)").arg(desk.peer()->code),
            "state: ConnectionState.connecting → ConnectionState.pairing",
            "TCP data received: \"ok name=\"studio-pc\"\"",
            "Pairing answer: \"ok name=\"studio-pc\"\"",
            "Handshake OK — server=\"studio-pc\"",
            QStringLiteral("UDP bound on port %1").arg(f.service->eventLocalPort()),
            "state: ConnectionState.pairing → ConnectionState.connected",
            "Connection complete ✓",
        };
        const QStringList got = messages(log);
        // Counts are compared first, so an extra or missing line fails even when every shared
        // prefix matches.
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i)
            QVERIFY2(got[i].startsWith(expected[i]), qPrintable(got[i] + " / " + expected[i]));
        // Each raw line carries a time stamp of hours, minutes, seconds and milliseconds before
        // the text.
        static const QRegularExpression stamp(QStringLiteral("^\\[TW-CLIENT \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] "));
        for (const QString &l : log.matching(QStringLiteral("[TW-CLIENT ")))
            QVERIFY2(stamp.match(l).hasMatch(), qPrintable(l));
        QVERIFY(!log.contains(QString::fromLatin1(desk.sessionKey.toBase64()))); // the log is no secret

        f.service->sendMove(3.5, -2);
        f.service->sendClick(QStringLiteral("right"));
        f.service->sendButtonDown();
        f.service->sendButtonUp();
        f.service->sendScroll(0, 4.25);
        f.service->sendScrollEnd(120.5, -3);
        f.service->sendZoom(-0.125);
        f.service->sendKey(QStringLiteral("\\"), {QStringLiteral("ctrl"), QStringLiteral("shift")});
        f.service->sendKeyDown();
        f.service->sendKeyUp();
        // Ten sends give ten packets. unopened is 0, so the desktop could open every datagram it
        // got.
        QTRY_COMPARE(desk.packets.size(), 10);
        QCOMPARE(desk.unopened, 0);
        QList<MouseEvent> events;
        for (const QString &packet : desk.packets) {
            const auto event = MouseEvent::decode(packet.toUtf8());
            QVERIFY2(event, qPrintable(packet));
            events.append(*event);
        }
        QVERIFY(events[0] == MouseEvent::move(3.5, -2));
        QVERIFY(events[1] == MouseEvent::click(QStringLiteral("right")));
        // sendButtonDown and sendButtonUp with no argument act on the left button; sendKeyDown and
        // sendKeyUp with none act on shift.
        QVERIFY(events[2] == MouseEvent::buttonDown(QStringLiteral("left")));
        QVERIFY(events[3] == MouseEvent::buttonUp(QStringLiteral("left")));
        QVERIFY(events[4] == MouseEvent::scroll(0, 4.25));
        QVERIFY(events[5] == MouseEvent::scrollEnd(120.5, -3));
        QVERIFY(events[6] == MouseEvent::zoom(-0.125));
        QVERIFY(events[7] == MouseEvent::keyPress(QStringLiteral("\\"), {"ctrl", "shift"}));
        QVERIFY(events[8] == MouseEvent::keyDown(QStringLiteral("shift")));
        QVERIFY(events[9] == MouseEvent::keyUp(QStringLiteral("shift")));
        // Nothing of the event is readable on the wire.
        for (const QByteArray &d : desk.datagrams) {
            // Each datagram starts with the sealed marker byte, and the "t" key that plain event
            // text holds never appears.
            QCOMPARE(d.at(0), sealed::marker);
            QVERIFY(!d.contains("\"t\""));
        }

        // The paired list holds the desktop.
        const PairedDesktops paired = PairedDesktops::load(&f.prefs);
        // Pairing stored one entry under the desktop's key, with the name it announced and the
        // address that was used.
        QCOMPARE(paired.entries().size(), 1);
        QCOMPARE(paired.entries()[0].keyId, desk.identity.keyId());
        QCOMPARE(paired.entries()[0].name, QStringLiteral("studio-pc"));
        QCOMPARE(paired.entries()[0].address, QStringLiteral("127.0.0.1"));

        // Polite goodbye.
        QCoro::waitFor(f.service->disconnect());
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        QCOMPARE(f.service->serverIp(), QString());
        QCOMPARE(f.service->serverName(), QString());
        QCOMPARE(f.service->serverKeyId(), QByteArray());
        // The clean-up line shows that the subscription, the TCP socket and the UDP socket all
        // existed to be torn down.
        QVERIFY(log.contains(QStringLiteral("] BYE sent")));
        QVERIFY(log.contains(QStringLiteral("] _cleanup() sub=true socket=true udp=true")));
        QTRY_COMPARE(desk.peer()->byes, 1);
        QCOMPARE(kinds(desk.peer()->messages), (QStringList{"hello", "reveal", "bye"}));
        // Only a disconnected call: sound is off by default, so there was no connected call, yet
        // the disconnect still reaches the sink.
        QCOMPARE(f.sound.calls, QStringList{"disconnected"});

        // After the goodbye every send is dropped silently.
        log.clear();
        f.service->sendMove(5, 5);
        // The raw datagram path stays silent too, not only the public send methods.
        f.service->_sendUDP(QStringLiteral("{\"t\":\"m\",\"dx\":1,\"dy\":1}"));
        QVERIFY(log.lines().isEmpty());

        // The second meeting: pinned, admitted without a code, a new session key.
        const QByteArray firstKey = desk.sessionKey;
        changed.clear();
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(changed.count(), 2); // connecting, connected: no pairing
        QCOMPARE(desk.connections(), 2);
        // Pinned this time, and the desktop got only a hello with no reveal, so the pairing step
        // was skipped.
        QVERIFY(desk.peer()->hello->pinned);
        QCOMPARE(kinds(desk.peer()->messages), QStringList{"hello"});
        QVERIFY(desk.sessionKey != firstKey);
        // The next move is the first the desktop gets since the goodbye.
        desk.packets.clear();
        f.service->sendMove(7, 7);
        QTRY_COMPARE(desk.packets.size(), 1);
        QVERIFY(*MouseEvent::decode(desk.packets[0].toUtf8()) == MouseEvent::move(7, 7));
        QCOMPARE(desk.unopened, 0);
        // Ten datagrams from the first connection plus this one make 11, so the move and the raw
        // send after the goodbye produced none.
        QCOMPARE(desk.datagrams.size(), 11);
    }

    // The code the phone shows is the one the desktop computes; nothing is
    // admitted until the person allows it, however long that takes.
    void waitsForThePersonAtTheDesktop()
    {
        LoopbackDesktop desk;
        desk.decision = LoopbackDesktop::Decision::wait;
        // Default fake clock: time passes only when advanced, so the ten-minute wait below takes
        // no real time.
        Fixture f(desk);
        std::optional<bool> result;
        // Started without waiting; result is filled in only when connect() returns.
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        QTRY_COMPARE(int(f.service->state()), int(ConnectionState::pairing));
        QTRY_VERIFY(!desk.peer()->code.isEmpty());
        QCOMPARE(f.service->pairingCode(), desk.peer()->code);
        // The code is exactly six digits.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{6}$")).match(f.service->pairingCode()).hasMatch());
        QCOMPARE(f.service->targetIp(), QStringLiteral("127.0.0.1"));
        QVERIFY(!f.service->desktopKeyChanged());
        QCOMPARE(f.service->serverIp(), QString()); // not admitted yet
        // The event socket is bound only on admission, so its local port is still 0.
        QCOMPARE(f.service->eventLocalPort(), quint16(0));

        // Minutes go by: still waiting (only the connect and the first answer are timed).
        f.clock.advance(10 * 60 * 1000);
        QVERIFY(test::postedEventsRan());
        QCOMPARE(int(f.service->state()), int(ConnectionState::pairing));
        // Still no result: pairing itself has no time limit.
        QVERIFY(!result.has_value());

        desk.allow();
        QTRY_VERIFY(result.has_value());
        QVERIFY(*result);
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
        QCOMPARE(f.service->pairingCode(), QString());
        // Admission saves the desktop among the paired ones.
        QVERIFY(PairedDesktops::load(&f.prefs).contains(desk.identity.keyId()));
    }

    // Another key at an address where a paired desktop was: never trusted
    // silently; the phone pairs again and says why.
    void changedKeyAtTheSameAddressPairsAgain()
    {
        LogCapture log;
        const quint16 port = freePort();
        Fixture f(port);
        QByteArray oldKey;
        {
            // The first desktop lives only inside this block, so its port is free again for the
            // second one on the same number.
            LoopbackDesktop first(QStringLiteral("studio-pc"), port);
            oldKey = first.identity.keyId();
            f.pin(oldKey, QStringLiteral("studio-pc"));
        }
        LoopbackDesktop other(QStringLiteral("impostor"), port);
        // The second desktop accepts this phone's key, but shows a key of its own that differs
        // from the pinned one.
        other.phoneIdentity = f.identity;
        other.decision = LoopbackDesktop::Decision::wait;
        std::optional<bool> result;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        QTRY_COMPARE(int(f.service->state()), int(ConnectionState::pairing));
        // The hello goes out unpinned, since the key seen at this address is not the paired one.
        QVERIFY(!other.peer()->hello->pinned);
        QVERIFY(f.service->desktopKeyChanged());
        QCOMPARE(f.service->pairingDesktopName(), QStringLiteral("studio-pc")); // what it was known as
        QVERIFY(log.contains(QStringLiteral("shows another key than when it was paired")));
        QTRY_COMPARE(f.service->pairingCode(), other.peer()->code);

        other.allow();
        QTRY_VERIFY(result.has_value());
        QVERIFY(*result);
        const PairedDesktops paired = PairedDesktops::load(&f.prefs);
        QCOMPARE(paired.find(other.identity.keyId())->address, QStringLiteral("127.0.0.1"));
        QCOMPARE(paired.find(oldKey)->address, QString()); // the address belongs to the new key now
        QCoro::waitFor(f.service->disconnect());

        // Pinned to the new key now, with nothing to warn about.
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QVERIFY(other.peer()->hello->pinned);
        // After the new pairing, the next connect is pinned and raises no key-change warning.
        QVERIFY(!f.service->desktopKeyChanged());
    }

    void deniedSaysSo_data()
    {
        QTest::addColumn<bool>("atOnce");
        // Decision::wait reaches the pairing state and holds until deny() is called;
        // Decision::deny answers as soon as the code is revealed.
        QTest::newRow("while the person decides") << false;
        QTest::newRow("as soon as revealed") << true;
    }
    void deniedSaysSo()
    {
        QFETCH(bool, atOnce);
        LogCapture log;
        LoopbackDesktop desk;
        desk.decision = atOnce ? LoopbackDesktop::Decision::deny : LoopbackDesktop::Decision::wait;
        Fixture f(desk);
        std::optional<bool> result;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        if (!atOnce) {
            QTRY_COMPARE(int(f.service->state()), int(ConnectionState::pairing));
            desk.deny();
        }
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        // A denial ends in error, unlike a cancel. It clears the code, the desktop key and the
        // event port, and nothing is saved.
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("The desktop did not allow this phone."));
        QVERIFY(log.contains(QStringLiteral("] DENIED by the desktop")));
        QCOMPARE(f.service->pairingCode(), QString());
        QCOMPARE(f.service->serverKeyId(), QByteArray());
        QCOMPARE(f.service->eventLocalPort(), quint16(0));
        QVERIFY(PairedDesktops::load(&f.prefs).entries().isEmpty());
    }

    // Cancel while waiting: a goodbye, nothing more, disconnected; a late
    // "allow" changes nothing.
    void cancelWhilePairing()
    {
        LoopbackDesktop desk;
        desk.decision = LoopbackDesktop::Decision::wait;
        Fixture f(desk);
        std::optional<bool> result;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        QTRY_COMPARE(int(f.service->state()), int(ConnectionState::pairing));
        // The spy is created after pairing began, so only changes from the cancel onward are
        // counted.
        QSignalSpy changed(f.service.get(), &ConnectionService::changed);
        QCoro::waitFor(f.service->disconnect());
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        // One change only, straight from pairing to disconnected, with no error state in between.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(f.service->errorMessage(), QString());
        QCOMPARE(f.service->pairingCode(), QString());
        QTRY_VERIFY(desk.peer()->socket->state() != QAbstractSocket::ConnectedState);
        // The phone sent hello and reveal, then the goodbye.
        QCOMPARE(kinds(desk.peer()->messages), (QStringList{"hello", "reveal", "bye"}));
        desk.allow(); // too late: the connection is gone
        f.service->sendMove(1, 1);
        QVERIFY(PairedDesktops::load(&f.prefs).entries().isEmpty());

        // The sentinel: a new connection's first move is the first datagram at all.
        desk.decision = LoopbackDesktop::Decision::allow;
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        f.service->sendMove(2, 2);
        QTRY_COMPARE(desk.packets.size(), 1);
        QCOMPARE(desk.datagrams.size(), 1);
        QVERIFY(*MouseEvent::decode(desk.packets[0].toUtf8()) == MouseEvent::move(2, 2));
        // Two connections in all, so the late allow did not revive the first one.
        QCOMPARE(desk.connections(), 2);
    }

    void desktopClosesWhilePairing()
    {
        LoopbackDesktop desk;
        desk.decision = LoopbackDesktop::Decision::wait;
        Fixture f(desk);
        std::optional<bool> result;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        QTRY_COMPARE(int(f.service->state()), int(ConnectionState::pairing));
        desk.dropClients();
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        // A close while pairing has its own message, distinct from a denial or a close after
        // admission.
        QCOMPARE(f.service->errorMessage(),
                 QStringLiteral("The desktop closed the connection before allowing this phone."));
    }

    // The phone speaks only version 2: a plain-only desktop gets a TLS hello
    // and never a plain one.
    void noFallbackToPlain()
    {
        QTcpServer plain;
        QVERIFY(plain.listen(QHostAddress::LocalHost, 0));
        QByteArray received;
        QPointer<QTcpSocket> client;
        // Answers any data as a version-1 desktop would and then closes; the phone must treat this
        // as a failure.
        connect(&plain, &QTcpServer::newConnection, this, [&] {
            client = plain.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, this, [&] {
                received += client->readAll();
                client->write("TW_OK:old\n");
                client->close();
            });
        });
        Fixture f(plain.serverPort());
        QVERIFY(!QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Cannot reach 127.0.0.1 — the desktop did not open a "
                                                           "secure connection (is its Tarnwick up to date?)"));
        QVERIFY(!received.isEmpty());
        // The first byte received opens a TLS handshake, so the phone never spoke plain text.
        QCOMPARE(received.at(0), channel::tlsHandshakeByte);
        QVERIFY(!received.contains("TW_HELLO"));
        QCOMPARE(plain.hasPendingConnections(), false);
    }

    // A desktop that closes on the TLS hello (an old one) fails at once, not
    // after the connect time-out.
    void closedDuringTheSecureHandshake()
    {
        QTcpServer old;
        QVERIFY(old.listen(QHostAddress::LocalHost, 0));
        connect(&old, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *s = old.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, s, [s] { s->close(); });
        });
        Fixture f(old.serverPort());
        QVERIFY(!QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Cannot reach 127.0.0.1 — the desktop did not open a "
                                                           "secure connection (is its Tarnwick up to date?)"));
        // The clock still reads what a fresh FakeClock reads, so the failure came from the close
        // and not from a time-out.
        QCOMPARE(f.clock.monotonicMs(), FakeClock().monotonicMs()); // no time had to pass
    }

    void soundStartsOnlyWhenEnabled_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::newRow("sound on") << true;
        QTest::newRow("sound off") << false;
    }
    void soundStartsOnlyWhenEnabled()
    {
        QFETCH(bool, enabled);
        LoopbackDesktop desk;
        Fixture f(desk);
        AppSettings settings = AppSettings::load(&f.prefs);
        settings.soundEnabled = enabled;
        QVERIFY(settings.save());
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        // The connected call carries the desktop address and happens only with sound enabled.
        QCOMPARE(f.sound.calls, enabled ? QStringList{"connected 127.0.0.1"} : QStringList{});
        // The desktop goes away: "Server disconnected", sound stops.
        LogCapture log;
        desk.dropClients();
        // The desktop closing after admission ends in error and clears the address and the key.
        QTRY_COMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Server disconnected"));
        QCOMPARE(f.service->serverIp(), QString());
        QCOMPARE(f.service->serverKeyId(), QByteArray());
        QVERIFY(log.contains(QStringLiteral("] TCP onDone — server closed connection")));
        QVERIFY(log.contains(QStringLiteral("] Server disconnected")));
        QCOMPARE(f.sound.calls.last(), QStringLiteral("disconnected"));

        // Sends after the clean-up are dropped without a log line.
        log.clear();
        f.service->sendMove(1, 1);
        QVERIFY(log.lines().isEmpty());

        // disconnect() after the desktop has gone still ends in disconnected.
        QCoro::waitFor(f.service->disconnect());
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Server disconnected")); // kept
    }

    void handshakeReplies_data()
    {
        // A 32-byte session key in base64, the length the ok rows accept; the 8-byte row below
        // fails.
        const QString key = QString::fromLatin1(QByteArray(32, 'k').toBase64());
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<QString>("nameOrError");
        QTest::newRow("name") << line({{"t", "ok"}, {"name", "studio"}, {"key", key}}) << true << "studio";
        QTest::newRow("empty name") << line({{"t", "ok"}, {"name", ""}, {"key", key}}) << true << "";
        QTest::newRow("colon in name") << line({{"t", "ok"}, {"name", "a:b"}, {"key", key}}) << true << "a:b";
        // A version-1 text reply is rejected as not being JSON.
        QTest::newRow("version 1 reply") << QByteArray("TW_OK:studio\n") << false
                                         << "Exception: Bad handshake response: not a JSON object";
        QTest::newRow("invalid utf-8") << QByteArray("{\"t\":\"ok\",\"name\":\"x\xff\"}\n") << false
                                       << "Exception: Bad handshake response: not UTF-8";
        // An empty expected text means only the prefix of the parser's message is checked, not its
        // wording.
        QTest::newRow("short session key")
            << line({{"t", "ok"}, {"name", "s"}, {"key", QString::fromLatin1(QByteArray(8, 'k').toBase64())}})
            << false << "";
        QTest::newRow("unknown message") << line({{"t", "welcome"}}) << false
                                         << "Exception: Bad handshake response: unknown \"t\"";
        // A hello sent back by the desktop is refused, as is an unknown "t".
        QTest::newRow("desktop's own hello") << secure::encode(secure::Hello{"d", true, QByteArray(32, 'c')})
                                             << false << "Exception: Bad handshake response: hello";
        QTest::newRow("denied") << secure::encode(secure::Denied{}) << false
                                << "The desktop did not allow this phone.";
    }
    // Pinned to the scripted desktop, so an Ok is acceptable at once.
    void handshakeReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(bool, connects);
        QFETCH(QString, nameOrError);
        LogCapture log;
        ScriptedServer desk;
        desk.answer = reply;
        Fixture f(desk.port());
        // Pinned, so the phone's hello says so and an ok may come back without a pairing step.
        f.pin(desk.identity.keyId());
        const bool ok = QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1")));
        QCOMPARE(ok, connects);
        QVERIFY(desk.encrypted);
        QString why;
        // Decodes the first line the phone sent, up to the newline; it must be a pinned hello.
        const auto hello = secure::decodeLine(desk.received.left(desk.received.indexOf('\n')), &why);
        QVERIFY2(hello && std::holds_alternative<secure::Hello>(*hello), qPrintable(why));
        QVERIFY(std::get<secure::Hello>(*hello).pinned);
        if (connects) {
            QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
            QCOMPARE(f.service->serverName(), nameOrError);
            QCOMPARE(f.service->serverKeyId(), desk.identity.keyId());
            return;
        }
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        if (nameOrError.isEmpty()) // the reason is the parser's own wording
            QVERIFY(f.service->errorMessage().startsWith(QStringLiteral("Exception: Bad handshake response: ")));
        else
            QCOMPARE(f.service->errorMessage(), nameOrError);
        // The failure is logged either as an error or as a denial.
        QVERIFY(log.contains(QStringLiteral("] ERROR: ")) || log.contains(QStringLiteral("] DENIED")));
        QCOMPARE(f.service->serverIp(), QString());
        // No event socket was bound, since the handshake never completed.
        QCOMPARE(f.service->eventLocalPort(), quint16(0));
        QTRY_VERIFY(desk.client()->state() != QAbstractSocket::ConnectedState); // our side let go
    }

    // A desktop this phone never paired with may not skip the code.
    void okWithoutPairingIsRefused()
    {
        ScriptedServer desk;
        // An ok straight after the hello, from a desktop never paired. It is refused, and nothing
        // is stored.
        desk.answer = secure::encode(secure::Ok{QStringLiteral("eager"), sealed::newSessionKey()});
        Fixture f(desk.port());
        QVERIFY(!QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Exception: Bad handshake response: ok without pairing"));
        QVERIFY(PairedDesktops::load(&f.prefs).entries().isEmpty());
    }

    void laterLinesAreOnlyLogged()
    {
        LogCapture log;
        LoopbackDesktop desk(QStringLiteral("one"));
        Fixture f(desk);
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        // A second ok after admission is logged as received data but changes neither the name nor
        // the state.
        desk.peer()->socket->write(secure::encode(secure::Ok{QStringLiteral("two"), sealed::newSessionKey()}));
        QVERIFY(log.waitFor(QStringLiteral("TCP data received: \"ok name=\"two\"\"")));
        QCOMPARE(f.service->serverName(), QStringLiteral("one"));
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
    }

    void silentServerTimesOutAfterFiveSeconds()
    {
        LogCapture log;
        ScriptedServer desk; // accepts, never answers
        Fixture f(desk.port());
        std::optional<bool> result;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        // Waits until the hello is out, when the reply wait begins.
        QVERIFY(log.waitFor(QStringLiteral("waiting for response...")));
        // One millisecond short of replyTimeoutMs the attempt is still connecting; the next
        // millisecond fails it.
        f.clock.advance(ConnectionService::replyTimeoutMs - 1);
        QCOMPARE(int(f.service->state()), int(ConnectionState::connecting));
        f.clock.advance(1);
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Timed out — is the PC app running?"));
        QVERIFY(log.contains(QStringLiteral("] TIMEOUT")));
        // udp=false: the event socket is bound only after a successful handshake, so there was
        // none to close.
        QVERIFY(log.contains(QStringLiteral("] _cleanup() sub=true socket=true udp=false")));
        QTRY_VERIFY(desk.client()->state() != QAbstractSocket::ConnectedState);
        // No sound calls at all: a connection that was never admitted brings no disconnected call
        // either.
        QCOMPARE(f.sound.calls, QStringList{});
    }

    void refusedConnectionCannotReach()
    {
        LogCapture log;
        // freePort() gives a port with nothing listening, so the connect is refused.
        Fixture f(freePort()); // nothing listens there
        QVERIFY(!QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(int(f.service->state()), int(ConnectionState::error));
        QCOMPARE(f.service->errorMessage(), QStringLiteral("Cannot reach 127.0.0.1 — Connection refused"));
        QVERIFY(log.contains(QStringLiteral("] SOCKET EXCEPTION: Connection refused")));
        // A refusal needs no clock time.
        QCOMPARE(f.clock.monotonicMs(), FakeClock().monotonicMs()); // no time had to pass
    }

    void hostNameConnectsButSendsFail()
    {
        LogCapture log;
        // Listens on every address, so the name localhost reaches it.
        LoopbackDesktop desk(QStringLiteral("named"), 0, QHostAddress::Any);
        Fixture f(desk);
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("localhost"))));
        // The address is kept as the name that was given.
        QCOMPARE(f.service->serverIp(), QStringLiteral("localhost"));
        f.service->sendMove(1, 2);
        // The control connection works by name, but the event send logs an error.
        QVERIFY(log.contains(QStringLiteral("] UDP send error: ")));
    }

    // A newer connect() supersedes one still waiting for its reply: the older
    // one lets go of its own socket only, and its late end changes nothing.
    void secondConnectSupersedesTheFirst()
    {
        LogCapture log;
        const quint16 port = freePort();
        // Both desktops share one port number on different loopback addresses; the silent one
        // keeps the first attempt waiting.
        ScriptedServer slow(QHostAddress(QStringLiteral("127.0.0.2")), port); // never answers
        LoopbackDesktop fast(QStringLiteral("fast"), port);
        Fixture f(fast);

        std::optional<bool> first;
        runConnect(f.service.get(), QStringLiteral("127.0.0.2"), &first);
        // The first attempt has sent its hello and is waiting for a reply before the second
        // starts.
        QVERIFY(log.waitFor(QStringLiteral("waiting for response")));
        std::optional<bool> second;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &second);
        QTRY_VERIFY(first.has_value() && second.has_value());
        // The older attempt returns false and the newer one true.
        QVERIFY(!*first);
        QVERIFY(*second);
        QTRY_VERIFY(slow.client()->state() != QAbstractSocket::ConnectedState);
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
        QCOMPARE(f.service->serverName(), QStringLiteral("fast"));

        // The first attempt's time-out would have fallen due by now.
        QSignalSpy changed(f.service.get(), &ConnectionService::changed);
        // Past the first attempt's reply time-out: its timer must not touch the second connection.
        f.clock.advance(10000);
        // A move sent after it still goes out on the second connection.
        f.service->sendMove(1, 1);
        QTRY_COMPARE(fast.packets.size(), 1);
        // Exact wire text of the move as the desktop opened it, with numbers written to two
        // decimals.
        QCOMPARE(fast.packets[0], QStringLiteral("{\"t\":\"m\",\"dx\":1.00,\"dy\":1.00}"));
        // The old timer caused no state change.
        QCOMPARE(changed.count(), 0);
        QCOMPARE(f.service->serverIp(), QStringLiteral("127.0.0.1"));
        QCOMPARE(fast.peer()->socket->state(), QAbstractSocket::ConnectedState);
    }

    void connectWhileConnectedReplacesTheConnection()
    {
        const quint16 port = freePort();
        LoopbackDesktop a(QStringLiteral("a"), port, QHostAddress(QStringLiteral("127.0.0.2")));
        LoopbackDesktop b(QStringLiteral("b"), port);
        // The service uses its own identity here, so both desktops are told to expect it.
        Fixture f(port);
        a.phoneIdentity = f.identity;
        b.phoneIdentity = f.identity;
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.2"))));
        QVERIFY(QCoro::waitFor(f.service->connect(QStringLiteral("127.0.0.1"))));
        QCOMPARE(f.service->serverName(), QStringLiteral("b"));
        QCOMPARE(f.service->serverKeyId(), b.identity.keyId());
        // The first desktop's socket gets closed.
        QTRY_VERIFY(a.peer()->socket->state() != QAbstractSocket::ConnectedState);
        QCOMPARE(int(f.service->state()), int(ConnectionState::connected));
        // Replacing a live connection makes one disconnected call; sound is off, so there is no
        // connected call.
        QCOMPARE(f.sound.calls, QStringList{"disconnected"});
    }

    void disconnectWhileConnectingWins_data()
    {
        QTest::addColumn<bool>("tlsUp");
        // How many log lines containing BYE are expected.
        QTest::addColumn<int>("byeLines");
        // No event has run yet: the connect is still in progress, so there
        // is no connection to say goodbye on.
        QTest::newRow("while the socket connects") << false << 0;
        // Once TLS is up and the hello is out, the disconnect sends one goodbye.
        QTest::newRow("while waiting for the reply") << true << 1;
    }
    void disconnectWhileConnectingWins()
    {
        QFETCH(bool, tlsUp);
        QFETCH(int, byeLines);
        ScriptedServer desk; // never answers
        Fixture f(desk.port());
        LogCapture log;
        std::optional<bool> result;
        runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
        if (tlsUp)
            QVERIFY(log.waitFor(QStringLiteral("waiting for response")));
        QCoro::waitFor(f.service->disconnect());
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        // Ten seconds on, no leftover timer has moved the state to error.
        f.clock.advance(10000);
        QVERIFY(test::postedEventsRan());
        QCOMPARE(int(f.service->state()), int(ConnectionState::disconnected));
        QCOMPARE(f.service->errorMessage(), QString());
        // Every BYE line is a "BYE sent" line, and there are exactly byeLines of them.
        QCOMPARE(log.count(QStringLiteral("BYE")), byeLines);
        QCOMPARE(log.count(QStringLiteral("] BYE sent")), byeLines);
        if (tlsUp) {
            QTRY_VERIFY(desk.client()->state() != QAbstractSocket::ConnectedState);
            // The desktop received the encoded Bye.
            QTRY_VERIFY(desk.received.contains(secure::encode(secure::Bye{})));
        } else {
            QVERIFY(!log.contains(QStringLiteral("Hello sent"))); // the attempt went no further
        }
    }

    void disposeMidConnectIsQuiet()
    {
        ScriptedServer desk; // never answers
        LogCapture log;
        // Declared outside the block so the coroutine can still write it after the service is
        // destroyed.
        std::optional<bool> result;
        {
            Fixture f(desk.port());
            runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
            QVERIFY(log.waitFor(QStringLiteral("Hello sent")));
            QSignalSpy changed(f.service.get(), &ConnectionService::changed);
            // dispose() ends the attempt without emitting changed, and the pending connect returns
            // false.
            f.service->dispose();
            QVERIFY(log.contains(QStringLiteral("] dispose()")));
            QTRY_VERIFY(result.has_value());
            QCOMPARE(changed.count(), 0);
        } // and the service is destroyed
        QVERIFY(!*result);
        // The desktop sees the connection closed.
        QTRY_VERIFY(desk.client()->state() != QAbstractSocket::ConnectedState);
    }

    void destroyedWhilePairing()
    {
        LoopbackDesktop desk;
        desk.decision = LoopbackDesktop::Decision::wait;
        // Outlives the fixture, so the connect can report after the service is gone.
        std::optional<bool> result;
        {
            // Leaving this block destroys the service while it waits for the person. The pending
            // connect still returns false, and the socket closes.
            Fixture f(desk);
            runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
            QTRY_COMPARE(int(f.service->state()), int(ConnectionState::pairing));
        }
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
        QTRY_VERIFY(desk.peer()->socket->state() != QAbstractSocket::ConnectedState);
    }

    void destroyedMidConnect()
    {
        ScriptedServer desk; // never answers
        LogCapture log;
        std::optional<bool> result;
        {
            // Destroyed after the hello with no reply yet; the pending connect returns false.
            Fixture f(desk.port());
            runConnect(f.service.get(), QStringLiteral("127.0.0.1"), &result);
            QVERIFY(log.waitFor(QStringLiteral("Hello sent")));
        }
        QTRY_VERIFY(result.has_value());
        QVERIFY(!*result);
    }
};

// Runs the slots under a QCoreApplication; the .moc include is needed for the Q_OBJECT class in
// this .cpp.
QTEST_GUILESS_MAIN(TestConnectionService)
#include "tst_connection_service.moc"
