// The control port's encrypted form, driven by a real TLS client on
// loopback: pairing by code, trust by key, the plain form beside it, and
// the sealed input datagrams that follow.
#include "fake_clock.h"
#include "log_capture.h"
#include "loopback_phone.h"
#include "platform/preferences_store.h"
#include "desktop/data_usage.h"
#include "desktop/server_service.h"
#include "desktop/trusted_phones.h"
#include "protocol/secure_control.h"
#include "security/channel.h"
#include "security/identity.h"
#include "security/pairing.h"
#include "security/sealed_datagram.h"
#include "test_helpers.h"

#include <QHostInfo>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;

namespace {

// The name every phone in these tests sends in its hello unless a test passes another, so
// approvals and trust entries can be compared against it.
const QString kPhoneName = QStringLiteral("Test phone");

// Builds a plain JSON move with only a horizontal step, for example move(7) gives
// {"t":"m","dx":7,"dy":0}; the fixture records dx, so each test can tell which move reached the
// desktop.
QByteArray move(int dx) { return QStringLiteral(R"({"t":"m","dx":%1,"dy":0})").arg(dx).toUtf8(); }

// A TCP connection from a chosen loopback address: QSslSocket cannot bind
// before connecting, so the descriptor is made here and handed to it.
qintptr connectFrom(const QString &from, quint16 port)
{
    // Returns the connected descriptor, which then belongs to the caller (it is handed to a
    // QSslSocket), or -1 after closing it when bind or connect fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port lets the kernel choose the source port; only the source address is
    // fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, qPrintable(from), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The phone's end of the encrypted exchange, built from the same parts the
// phone program uses.
struct SealedPhone {
    // A fresh key pair per phone, so two SealedPhone objects never share a key id and trust by key
    // can be told apart from trust by address.
    Identity identity = Identity::generate(QStringLiteral("phone"));
    QSslSocket control;
    QUdpSocket events;
    // Set by connectTo and used by send; zero until then.
    quint16 eventPort = 0;
    // Keeps bytes across reads, so a line split over several TCP reads is still decoded as one
    // message.
    secure::LineReader reader;
    // Made once per phone: the hello commits to it and the Reveal later sends it, and the two must
    // match for pairing to go on.
    QByteArray nonce = pairing::newNonce();
    // Empty until connectTo finishes the handshake; tests compare it with the desktop identity's
    // key id to check the pin.
    QByteArray desktopKeyId; // seen in the handshake

    // Binds UDP first so event datagrams leave from the same address as the control connection,
    // then connects TCP from that address, then runs TLS; it returns false at the first step that
    // fails or if encryption is not reached within 10 s.
    bool connectTo(quint16 controlPort, quint16 udpPort, const QString &from)
    {
        eventPort = udpPort;
        // Port 0 lets the system choose a free UDP port; only the source address matters.
        if (!events.bind(QHostAddress(from), 0))
            return false;
        const qintptr fd = connectFrom(from, controlPort);
        if (fd < 0 || !control.setSocketDescriptor(fd))
            return false;
        // The client's certificate comes from the phone identity, which is how the desktop learns
        // the phone's key id.
        channel::configureClient(&control, identity);
        // Self-signed: the pin is the check, made by the caller.
        QObject::connect(&control, &QSslSocket::sslErrors, &control, [this] { control.ignoreSslErrors(); });
        // Must follow configureClient and the sslErrors connection, or the handshake would run
        // without the phone's certificate or stop on the self-signed one.
        control.startClientEncryption();
        if (!QTest::qWaitFor([this] { return control.isEncrypted(); }, 10000))
            return false;
        // Read only after the handshake has finished, when the peer certificate is known.
        desktopKeyId = channel::peerKeyId(&control);
        return true;
    }
    void say(const secure::Message &message)
    {
        // flush pushes the encoded line out now instead of waiting for the event loop.
        control.write(secure::encode(message));
        control.flush();
    }
    void hello(bool pinned, const QString &name = kPhoneName)
    {
        // The hello carries the commitment, never the nonce itself, so the desktop must send its
        // own nonce before it learns the phone's.
        say(secure::Hello{name, pinned, pairing::commitment(nonce)});
    }
    // The desktop's next message; nullopt when none came or the line was bad.
    std::optional<secure::Message> next()
    {
        // Each poll feeds all bytes read so far and asks for one message; it stops on a message,
        // on any status other than needMore (a bad line), or when the socket leaves the connected
        // state, and otherwise gives up after 10 s with nullopt.
        std::optional<secure::Message> out;
        (void)QTest::qWaitFor([&] {
            // Any bytes past the first message stay in the reader and are returned by the next
            // call.
            reader.feed(control.readAll());
            secure::Message m;
            QString error;
            const auto status = reader.next(&m, &error);
            if (status == secure::LineReader::Status::message)
                out = m;
            return status != secure::LineReader::Status::needMore
                || control.state() != QAbstractSocket::ConnectedState;
        }, 10000);
        return out;
    }
    bool closedByServer()
    {
        // Used after the desktop refuses something: true once the server has closed the
        // connection, false after 10 s.
        return QTest::qWaitFor([&] { return control.state() == QAbstractSocket::UnconnectedState; }, 10000);
    }
    // Sent to the server's UDP port on loopback from the address bound in connectTo, so it carries
    // the same source address as the control connection.
    void send(const QByteArray &datagram) { events.writeDatagram(datagram, QHostAddress::LocalHost, eventPort); }
};

struct Fixture {
    DataUsage usage{Clock::system()};
    // Preferences kept in memory, so the trust list starts empty in every test and leaves nothing
    // on disk.
    MemoryPreferencesStore preferences;
    TrustedPhones trusted{&preferences};
    Identity desktop = Identity::generate(QStringLiteral("desktop"));
    // Two free ports: ports[0] is the TCP control port and ports[1] the UDP event port, the order
    // connect uses.
    QList<quint16> ports = test::freePorts(2);
    std::unique_ptr<ServerService> server;
    // The dx of each move event in arrival order; comparing the whole list shows both what arrived
    // and that nothing else did.
    QList<int> moves;

    // The clock, null by default, is passed through to the loopback server options; tests with
    // timeouts give a FakeClock.
    explicit Fixture(Clock *clock = nullptr)
    {
        ServerService::Options o = test::loopbackServerOptions(ports, clock, &usage);
        o.trustedPhones = &trusted;
        o.identity = &desktop;
        server = std::make_unique<ServerService>(o);
        // The server is the context object, so the lambda is disconnected when the server is
        // destroyed, before the fixture's fields.
        QObject::connect(server.get(), &ServerService::mouseEvent, server.get(), [this](const MouseEvent &e) {
            if (e.kind() == MouseEvent::Kind::move)
                moves.append(int(e.motion().dx));
        });
    }
    bool start(test::FakeClock *clock = nullptr)
    {
        auto task = server->start();
        // With a fake clock, fires pending timers one at a time until the server waits for a
        // client or no timer is left; without a clock the loop does nothing.
        while (clock && server->state() != ServerState::waitingForClient && clock->fireNext()) {
        }
        // Then waits in real time, up to 10 s, for the waiting state.
        return QTest::qWaitFor([this] { return server->state() == ServerState::waitingForClient; }, 10000);
    }
    bool connect(SealedPhone &phone, const QString &from) { return phone.connectTo(ports[0], ports[1], from); }
    // True once the server holds a pending approval, meaning the desktop is asking the question.
    bool waiting() { return QTest::qWaitFor([this] { return !server->pendingApproval().isEmpty(); }, 10000); }
    // Pairs the phone from hello to the question on the desktop; the code
    // the phone computes, or "" when it went otherwise.
    QString pairUpToQuestion(SealedPhone &phone, const QString &from)
    {
        // Fails unless the key seen in the TLS handshake is the desktop's own, which is the pin
        // check the handshake skipped.
        if (!connect(phone, from) || phone.desktopKeyId != desktop.keyId())
            return {};
        // An unpinned hello, so the desktop has to pair instead of admitting the phone.
        phone.hello(false);
        const auto pair = phone.next();
        if (!pair || !std::holds_alternative<secure::Pair>(*pair))
            return {};
        // The phone's nonce goes out only after the desktop's nonce arrived in Pair, which is the
        // order the commitment enforces.
        phone.say(secure::Reveal{phone.nonce});
        if (!waiting())
            return {};
        // Derived from both key ids and both nonces, so it equals the code the desktop puts in its
        // pending approval only when both sides saw the same keys and nonces.
        return pairing::code(phone.desktopKeyId, phone.identity.keyId(), std::get<secure::Pair>(*pair).nonce,
                             phone.nonce);
    }
    // Pairs and allows: the session key the phone got.
    QByteArray pairAndAllow(SealedPhone &phone, const QString &from)
    {
        const QString code = pairUpToQuestion(phone, from);
        if (code.isEmpty())
            return {};
        // Answers with the code the phone computed; the desktop then sends Ok with the session
        // key.
        server->allowPhone(from, code);
        const auto ok = phone.next();
        // The session key from the desktop's Ok, or an empty array when pairing did not reach the
        // question or the answer was not Ok.
        return ok && std::holds_alternative<secure::Ok>(*ok) ? std::get<secure::Ok>(*ok).sessionKey : QByteArray();
    }
};

} // namespace

class TestSealedControl : public QObject {
    Q_OBJECT
private slots:
    void pairingAsksWithTheSameCode_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::newRow("allow") << true;
        QTest::newRow("deny") << false;
    }
    void pairingAsksWithTheSameCode()
    {
        QFETCH(bool, allow);
        // Captures the server log for the "Denied" line checked in the deny row.
        test::LogCapture log;
        Fixture f;
        QSignalSpy asked(f.server.get(), &ServerService::approvalChanged);
        QVERIFY(f.start());
        SealedPhone phone;
        const QString code = f.pairUpToQuestion(phone, QStringLiteral("127.0.0.5"));
        // Pairing codes are six characters long.
        QCOMPARE(code.size(), 6);
        const PendingApproval pending = f.server->pendingApproval();
        QCOMPARE(pending, (PendingApproval{QStringLiteral("127.0.0.5"), kPhoneName, code, true}));
        QCOMPARE(asked.count(), 1);
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
        // Nothing it sends counts while it waits.
        sealed::Sealer early(sealed::newSessionKey());
        phone.send(early.seal(move(50)));

        // An answer about another code (another phone in the dialog) changes nothing.
        f.server->allowPhone(QStringLiteral("127.0.0.5"), QStringLiteral("000000") == code ? "111111" : "000000");
        QCOMPARE(f.server->pendingApproval(), pending);
        QVERIFY(f.trusted.keys().isEmpty());
        QVERIFY(f.trusted.addresses().isEmpty());

        if (allow) {
            f.server->allowPhone(pending.address, pending.code);
            const auto ok = phone.next();
            QVERIFY(ok && std::holds_alternative<secure::Ok>(*ok));
            const secure::Ok answer = std::get<secure::Ok>(*ok);
            QCOMPARE(answer.name, QHostInfo::localHostName());
            // The session key has the length the sealed datagram layer expects.
            QCOMPARE(answer.sessionKey.size(), sealed::keyBytes);
            QCOMPARE(f.server->state(), ServerState::clientConnected);
            QCOMPARE(f.server->clientKeyId(), phone.identity.keyId());
            QCOMPARE(f.server->clientName(), kPhoneName);
            QVERIFY(f.server->clientSealed());
            // Exactly one entry: the phone's key with its hello name and an empty address.
            QCOMPARE(f.trusted.keys(), (QList<TrustedPhone>{{phone.identity.keyId(), kPhoneName, QString()}}));
            // Trust by key never becomes trust of the address.
            QVERIFY(!f.trusted.isTrusted(QStringLiteral("127.0.0.5")));
            sealed::Sealer sealer(answer.sessionKey);
            phone.send(sealer.seal(move(7)));
            // Only the 7 counts; the early 50 sealed under another key left no trace.
            QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{7}, 10000);
        } else {
            // Denying takes the same address and code pair that allowing would.
            f.server->denyPhone(pending.address, pending.code);
            const auto denied = phone.next();
            QVERIFY(denied && std::holds_alternative<secure::Denied>(*denied));
            QVERIFY(phone.closedByServer());
            QCOMPARE(f.server->state(), ServerState::waitingForClient);
            QVERIFY(f.trusted.keys().isEmpty());
            QVERIFY(log.contains("TW Server: Denied 127.0.0.5"));
        }
        // Both allowing and denying clear the pending question.
        QVERIFY(f.server->pendingApproval().isEmpty());
    }

    // Who is let in without a question: only a trusted key that also knows us.
    void trustIsByKeyAndPin_data()
    {
        // Trust this phone's key before start.
        QTest::addColumn<bool>("trustThisKey");
        // Trust a different key, standing for an earlier phone at the same address.
        QTest::addColumn<bool>("trustOtherKey");
        // The pinned flag sent in the hello.
        QTest::addColumn<bool>("pinned");
        QTest::addColumn<bool>("admitted");
        // Only a trusted key that also says it has pinned the desktop is admitted without a
        // question.
        QTest::newRow("trusted and pinned") << true << false << true << true;
        QTest::newRow("trusted, phone forgot us") << true << false << false << false;
        QTest::newRow("same address, another key") << false << true << true << false;
        QTest::newRow("unknown") << false << false << true << false;
    }
    void trustIsByKeyAndPin()
    {
        QFETCH(bool, trustThisKey);
        QFETCH(bool, trustOtherKey);
        QFETCH(bool, pinned);
        QFETCH(bool, admitted);
        Fixture f;
        SealedPhone phone;
        if (trustThisKey)
            QVERIFY(f.trusted.addKey(phone.identity.keyId(), kPhoneName));
        if (trustOtherKey) {
            // The phone that used this address before.
            QVERIFY(f.trusted.addKey(Identity::generate(QStringLiteral("other")).keyId(), QStringLiteral("Other")));
        }
        QSignalSpy asked(f.server.get(), &ServerService::approvalChanged);
        QVERIFY(f.start());
        QVERIFY(f.connect(phone, QStringLiteral("127.0.0.5")));
        QCOMPARE(phone.desktopKeyId, f.desktop.keyId());
        // A new name in the hello, so the allowed branch can check that allowing renames an
        // existing entry.
        phone.hello(pinned, QStringLiteral("Renamed phone"));
        const auto answer = phone.next();
        QVERIFY(answer);
        if (admitted) {
            QVERIFY(std::holds_alternative<secure::Ok>(*answer));
            QCOMPARE(f.server->state(), ServerState::clientConnected);
            QCOMPARE(f.server->clientKeyId(), phone.identity.keyId());
            // No approvalChanged at all: the trusted phone was never asked about.
            QCOMPARE(asked.count(), 0);
            sealed::Sealer sealer(std::get<secure::Ok>(*answer).sessionKey);
            phone.send(sealer.seal(move(3)));
            QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{3}, 10000);
        } else {
            QVERIFY(std::holds_alternative<secure::Pair>(*answer));
            phone.say(secure::Reveal{phone.nonce});
            QVERIFY(f.waiting());
            QCOMPARE(f.server->state(), ServerState::waitingForClient);
            QCOMPARE(f.server->clientKeyId(), QByteArray());
            // Allowing it again renames it, and does not add it twice.
            f.server->allowPhone(QStringLiteral("127.0.0.5"), f.server->pendingApproval().code);
            QTRY_COMPARE_WITH_TIMEOUT(f.server->state(), ServerState::clientConnected, 10000);
            // The other key, if present, is kept; this phone's key is added once even when it was
            // already trusted.
            QCOMPARE(f.trusted.keys().size(), trustOtherKey ? 2 : 1);
            // This phone's entry is last and now carries the new name.
            QCOMPARE(f.trusted.keys().last(), (TrustedPhone{phone.identity.keyId(), QStringLiteral("Renamed phone"), {}}));
        }
    }

    void revealThatBreaksItsCommitmentCloses()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        SealedPhone phone;
        QVERIFY(f.connect(phone, QStringLiteral("127.0.0.5")));
        phone.hello(false);
        const auto pair = phone.next();
        QVERIFY(pair && std::holds_alternative<secure::Pair>(*pair));
        // A phone (or someone between) that picks its nonce after seeing ours.
        phone.say(secure::Reveal{pairing::newNonce()});
        QVERIFY(phone.closedByServer());
        QVERIFY(log.contains("TW Server: Pairing with 127.0.0.5 failed: its nonce does not keep its commitment — closing"));
        QVERIFY(f.server->pendingApproval().isEmpty());
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
    }

    void messagesOutOfTurnClose_data()
    {
        QTest::addColumn<QByteArray>("line");
        // Each line is valid only elsewhere in the exchange or not a message at all; each must
        // close the connection.
        QTest::newRow("reveal before hello") << secure::encode(secure::Reveal{pairing::newNonce()});
        // Ok is a message only the desktop sends.
        QTest::newRow("the desktop's own ok") << secure::encode(secure::Ok{"x", sealed::newSessionKey()});
        // A plain-protocol hello sent inside the TLS connection.
        QTest::newRow("plain hello inside TLS") << QByteArray("TW_HELLO:1\n");
        QTest::newRow("not JSON") << QByteArray("{\"t\":\n");
    }
    void messagesOutOfTurnClose()
    {
        QFETCH(QByteArray, line);
        Fixture f;
        QVERIFY(f.start());
        SealedPhone phone;
        QVERIFY(f.connect(phone, QStringLiteral("127.0.0.5")));
        // Written raw, without secure::encode, so malformed bytes reach the server as they are.
        phone.control.write(line);
        QVERIFY(phone.closedByServer());
        QVERIFY(f.server->pendingApproval().isEmpty());
        // The port still serves the next phone.
        SealedPhone next;
        // A new phone from another address still reaches the question, so a closed bad connection
        // leaves the port serving.
        QVERIFY(!f.pairUpToQuestion(next, QStringLiteral("127.0.0.6")).isEmpty());
    }

    // The hello deadline runs from the connection, through the TLS handshake.
    void helloDeadlineCoversTheHandshake_data()
    {
        QTest::addColumn<bool>("finishTls");
        QTest::newRow("TLS done, no hello") << true;
        QTest::newRow("TLS never finished") << false;
    }
    void helloDeadlineCoversTheHandshake()
    {
        QFETCH(bool, finishTls);
        test::FakeClock clock;
        test::LogCapture log;
        Fixture f(&clock);
        QVERIFY(f.start(&clock));
        SealedPhone phone;
        QTcpSocket halfway;
        if (finishTls) {
            QVERIFY(f.connect(phone, QStringLiteral("127.0.0.5")));
        } else {
            // A plain TCP connection that never starts TLS itself.
            QVERIFY(test::connectSilently(halfway, f.ports[0]));
            // A single handshake-type byte, so the server begins a TLS handshake that can never
            // complete.
            halfway.write(QByteArray(1, channel::tlsHandshakeByte)); // a ClientHello that never comes whole
        }
        // Waits for the server to count the connection as one still without a hello.
        QTRY_COMPARE_WITH_TIMEOUT(f.server->connectionsBeforeHello(), 1, 10000);
        // At 9 s the connection is still open.
        clock.advance(9000);
        QCOMPARE(f.server->connectionsBeforeHello(), 1);
        // The next second reaches 10 s from the connection, and it is closed whether or not TLS
        // finished.
        clock.advance(1000);
        QTRY_COMPARE_WITH_TIMEOUT(f.server->connectionsBeforeHello(), 0, 10000);
        if (finishTls)
            QVERIFY(phone.closedByServer());
        else
            QTRY_COMPARE_WITH_TIMEOUT(halfway.state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(log.count("TW Server: No hello from 127.0.0.1 within 10 s — closing")
                     + log.count("TW Server: No hello from 127.0.0.5 within 10 s — closing"),
                 1);
    }

    void plainFormBesideTheSealedOne()
    {
        // A paired phone's address gets nothing through the plain protocol;
        // a plain phone still works once its address is allowed.
        Fixture f;
        SealedPhone paired;
        // The paired phone's key is trusted before start, so its later pinned hello is admitted
        // without a question.
        QVERIFY(f.trusted.addKey(paired.identity.keyId(), kPhoneName));
        QVERIFY(f.start());

        test::LoopbackPhone plain;
        QVERIFY(plain.connectTo(f.ports[0], f.ports[1], QHostAddress(QStringLiteral("127.0.0.5"))));
        // The plain hello is answered the plain way even though the server also speaks the sealed
        // form.
        QCOMPARE(plain.hello(), test::helloAnswer());
        QVERIFY(f.waiting());
        // A plain pairing has no name or code, and the last field is false.
        QCOMPARE(f.server->pendingApproval(), (PendingApproval{QStringLiteral("127.0.0.5"), {}, {}, false}));
        // Snapshot of the server's read count; a move sent while waiting cannot be seen in moves,
        // so the counter shows it was read.
        const quint64 reads = f.server->readNotifications();
        plain.send(move(1));
        // Read and dropped while it waits (there is no sentinel to wait for).
        QTRY_VERIFY_WITH_TIMEOUT(f.server->readNotifications() > reads, 10000);
        QCOMPARE(f.server->state(), ServerState::waitingForClient);

        // A plain phone is allowed by address alone, and the address joins the trusted list.
        f.server->allowPhone(QStringLiteral("127.0.0.5"));
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        QVERIFY(!f.server->clientSealed());
        QVERIFY(f.trusted.isTrusted(QStringLiteral("127.0.0.5")));
        plain.send(move(2)); // sentinel: the one sent while waiting would come first
        // Only 2 arrives, so the move sent while waiting was dropped, not queued.
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{2}, 10000);

        // The paired phone comes back: it takes over, sealed, and the plain
        // datagrams from the same address no longer count.
        QVERIFY(f.connect(paired, QStringLiteral("127.0.0.5")));
        // A pinned hello with a trusted key: admitted at once, replacing the plain client.
        paired.hello(true);
        const auto ok = paired.next();
        QVERIFY(ok && std::holds_alternative<secure::Ok>(*ok));
        QVERIFY(f.server->clientSealed());
        // Taking over closes the plain phone's control connection.
        QVERIFY(plain.closedByServer());
        plain.send(move(3));
        sealed::Sealer sealer(std::get<secure::Ok>(*ok).sessionKey);
        paired.send(sealer.seal(move(4)));
        // 3 came as a plain datagram from the same address after the sealed takeover and is
        // dropped; 4 is sealed and counts.
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, (QList<int>{2, 4}), 10000);
        // The drop counter ends at one for the whole test.
        QCOMPARE(f.server->droppedDatagrams(), 1);
    }

    void onlySealedDatagramsMove_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("logged");
        // Each row sends one bad datagram and names the reason expected in the drop line.
        QTest::newRow("forged tag") << "forged" << "does not open";
        QTest::newRow("another key") << "other key" << "does not open";
        QTest::newRow("plain JSON") << "plain" << "not sealed";
        QTest::newRow("replayed") << "replayed" << "replayed";
        QTest::newRow("truncated") << "truncated" << "not sealed";
    }
    void onlySealedDatagramsMove()
    {
        QFETCH(QString, kind);
        QFETCH(QString, logged);
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        SealedPhone phone;
        // Pairs and allows first, so a valid session key exists for the good datagrams around the
        // bad one.
        const QByteArray key = f.pairAndAllow(phone, QStringLiteral("127.0.0.5"));
        QCOMPARE(key.size(), sealed::keyBytes);
        sealed::Sealer sealer(key);
        const QByteArray first = sealer.seal(move(1));
        phone.send(first);
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, QList<int>{1}, 10000);

        QByteArray bad;
        if (kind == QLatin1String("forged")) {
            bad = sealer.seal(move(66));
            // One bit flipped twenty bytes from the end of a datagram sealed with the real key;
            // the row expects it to fail to open.
            bad[bad.size() - 20] = char(bad[bad.size() - 20] ^ 0x01);
        } else if (kind == QLatin1String("other key")) {
            // Ahead of the real counter, so that the window does not refuse it first.
            sealed::Sealer other(sealed::newSessionKey());
            // Five seals move the other sealer's counter past the real one's single seal.
            for (int i = 0; i < 5; ++i)
                bad = other.seal(move(66));
        } else if (kind == QLatin1String("plain")) {
            bad = move(66);
        } else if (kind == QLatin1String("replayed")) {
            // Byte for byte the first datagram, which was already accepted.
            bad = first;
        } else {
            // Cut to the header plus four bytes.
            bad = sealer.seal(move(66)).left(sealed::headerBytes + 4);
        }
        phone.send(bad);
        // A good datagram right after the bad one; its arrival bounds the wait and shows the bad
        // one did not disturb later datagrams.
        phone.send(sealer.seal(move(99)));
        QTRY_COMPARE_WITH_TIMEOUT(f.moves, (QList<int>{1, 99}), 10000);
        // Exactly one drop, and the moves list shows that 66 never arrived.
        QCOMPARE(f.server->droppedDatagrams(), 1);
        QCOMPARE(log.count(QStringLiteral("[TW-SERVER] UDP datagram dropped: ") + logged), 1);
        // Every bad kind is refused before JSON parsing.
        QVERIFY(!log.contains("UDP parse error"));
    }

    void dropsAreLoggedOncePerBurst()
    {
        test::FakeClock clock;
        test::LogCapture log;
        Fixture f(&clock);
        QVERIFY(f.start(&clock));
        SealedPhone phone;
        const QByteArray key = f.pairAndAllow(phone, QStringLiteral("127.0.0.5"));
        QCOMPARE(key.size(), sealed::keyBytes);
        sealed::Sealer sealer(key);
        // A second sealer with a random key, so each of its datagrams fails to open on the
        // desktop.
        sealed::Sealer forger(sealed::newSessionKey());
        for (int burst = 1; burst <= 2; ++burst) {
            for (int i = 0; i < 40; ++i)
                phone.send(forger.seal(move(i)));
            // A real move after each burst, with its own value (1001, then 1002), to wait on.
            phone.send(sealer.seal(move(1000 + burst)));
            QTRY_VERIFY_WITH_TIMEOUT(f.moves.contains(1000 + burst), 10000);
            // The counter is cumulative: 40 after the first burst, 80 after the second.
            QCOMPARE(f.server->droppedDatagrams(), 40 * burst);
            // One line as it starts, one with the count once it has passed.
            QCOMPARE(log.count("[TW-SERVER] UDP datagram dropped: does not open"), burst);
            // Two seconds of quiet end the burst, and the summary line covers the 39 not logged on
            // their own.
            clock.advance(2000);
            QCOMPARE(log.count("[TW-SERVER] UDP datagram dropped: 39 more in "), burst);
        }
        // Two lines per burst: the one at its start and the summary.
        QCOMPARE(log.count("UDP datagram dropped"), 4);
    }

    // --- the trusted list -----------------------------------------------------

    void trustedListKeepsBothKinds()
    {
        MemoryPreferencesStore store;
        TrustedPhones trusted(&store);
        QSignalSpy changed(&trusted, &TrustedPhones::changed);
        // Two distinct keys for the two named entries.
        const QByteArray a = Identity::generate("a").keyId();
        const QByteArray b = Identity::generate("b").keyId();
        QVERIFY(trusted.addKey(a, QStringLiteral("Anna's phone")));
        QVERIFY(trusted.addKey(b, QStringLiteral("Ben's phone")));
        QVERIFY(trusted.add(QStringLiteral("10.0.0.7")));
        // Adding a known key again renames it in place: a stays first in phones().
        QVERIFY(trusted.addKey(a, QStringLiteral("Anna's new name")));
        // One change per call that returned true: three additions and the rename.
        QCOMPARE(changed.count(), 4);
        // Keys come first in the order added, then addresses; address entries have an empty key
        // and name.
        QCOMPARE(trusted.phones(), (QList<TrustedPhone>{{a, QStringLiteral("Anna's new name"), {}},
                                                        {b, QStringLiteral("Ben's phone"), {}},
                                                        {{}, {}, QStringLiteral("10.0.0.7")}}));
        QVERIFY(trusted.isKeyTrusted(a));
        QVERIFY(!trusted.isKeyTrusted(Identity::generate("c").keyId()));
        // An empty key id is never trusted.
        QVERIFY(!trusted.isKeyTrusted(QByteArray()));

        QVERIFY(trusted.remove(a));
        QVERIFY(!trusted.isKeyTrusted(a));
        QVERIFY(trusted.isKeyTrusted(b));
        QVERIFY(trusted.removeAddress(QStringLiteral("10.0.0.7")));
        QVERIFY(!trusted.isTrusted(QStringLiteral("10.0.0.7")));
        QVERIFY(trusted.add(QStringLiteral("10.0.0.8")));
        QCOMPARE(trusted.count(), 2);
        QVERIFY(trusted.forgetAll());
        QCOMPARE(trusted.count(), 0);
        // forgetAll removes both preference entries, not just their contents.
        QVERIFY(!store.contains(TrustedPhones::keysPreferenceKey));
        QVERIFY(!store.contains(TrustedPhones::preferenceKey));

        // A damaged entry trusts nobody and hides no other.
        store.setValue(TrustedPhones::keysPreferenceKey,
                       QStringLiteral(R"([{"key":"AAAA","name":"short"},{"key":"%1","name":"ok"}])")
                           .arg(QString::fromLatin1(b.toBase64())));
        // keys() rereads the store: the first entry is left out, and the second, b in base64,
        // comes back with its name.
        QCOMPARE(trusted.keys(), (QList<TrustedPhone>{{b, QStringLiteral("ok"), {}}}));
    }

    void changesFromAnotherProcessAreNoticed()
    {
        // `tarnwick --trust` writes the file while the desktop runs: the
        // watch notices it without anything connecting.
        test::FakeClock clock;
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("prefs.ini"));
        SettingsPreferencesStore running(ini);
        TrustedPhones mine(&running);
        // Checks the store every 2000 ms of the fake clock.
        mine.watch(&clock, 2000);
        QSignalSpy changed(&mine, &TrustedPhones::changed);
        // Two checks with no outside change emit nothing.
        clock.advance(4000);
        QCOMPARE(changed.count(), 0);
        {
            // Scoped so the other store and its TrustedPhones are destroyed, and the QSettings
            // file written, before the next check.
            SettingsPreferencesStore other(ini);
            TrustedPhones theirs(&other);
            QVERIFY(theirs.add(QStringLiteral("10.0.0.9")));
        }
        // The next check sees the new address, with one signal.
        clock.advance(2000);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(mine.count(), 1);
        // Further checks with nothing new emit nothing.
        clock.advance(4000);
        QCOMPARE(changed.count(), 1);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestSealedControl)
#include "tst_sealed_control.moc"
