/*
 * Drives a ServerService over loopback sockets and checks its states, delivered input and log
 * lines. A Fixture builds the server on two free ports, where the first is the TCP control port
 * and the second is the UDP event port. It records each mouseEvent and clientLeft in arrival order
 * and offers start and handshake helpers. Most slots build a Fixture, start it, then connect a
 * LoopbackPhone or raw sockets, which send hello lines, goodbyes and datagrams. Slots where pauses
 * matter pass a FakeClock and step or advance it by hand, so timing-based results stay
 * deterministic.
 */
#include "fake_clock.h"
#include "log_capture.h"
#include "desktop/data_usage.h"
#include "desktop/server_service.h"
#include "test_helpers.h"
#include "loopback_phone.h"

#include <QHostInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUdpSocket>
#include <QtTest>
#include <qcoro/qcorotask.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;

namespace {

// Used as both the bind address and the destination for the UDP and TCP probes below.
const QHostAddress kLoopback(QStringLiteral("127.0.0.1"));

using Phone = test::LoopbackPhone;

// Members are built in declaration order, so usage and ports already exist when the constructor
// hands them to the server. In reverse order the server is destroyed before the DataUsage it
// points to.
struct Fixture {
    DataUsage usage{Clock::system()};
    // Index 0 is the TCP control port and index 1 is the UDP event port, matching every connectTo
    // and writeDatagram call below.
    QList<quint16> ports = test::freePorts(2);
    std::unique_ptr<ServerService> server;
    // Keeps full events for equality checks, while delivered keeps only their wire names
    // interleaved with departures.
    QList<MouseEvent> events;
    // Events and the phone's leaving as delivered: "m", "d", …, "left".
    QStringList delivered;

    // A null clock is passed on unchanged to test::loopbackServerOptions.
    explicit Fixture(Clock *clock = nullptr)
    {
        server = std::make_unique<ServerService>(test::loopbackServerOptions(ports, clock, &usage));
        // The server is the context object, so both lambdas are disconnected when the server is
        // destroyed and never touch a dead Fixture.
        QObject::connect(server.get(), &ServerService::mouseEvent, server.get(),
                         [this](const MouseEvent &e) {
                             events.append(e);
                             delivered.append(MouseEvent::wireName(e.kind()));
                         });
        QObject::connect(server.get(), &ServerService::clientLeft, server.get(),
                         [this] { delivered.append(QStringLiteral("left")); });
    }
    // QCoro::waitFor spins an event loop until the start task ends. The result is true only if the
    // server is then waiting for a client, and false on error or on any other state.
    bool start()
    {
        QCoro::waitFor(server->start());
        return server->state() == ServerState::waitingForClient;
    }
    // With a fake clock the start's pause is stepped through.
    bool start(test::FakeClock &clock)
    {
        // Each fireNext runs the next pending fake timer. The loop ends once the server waits for
        // a client or no timer is left, and qWaitFor then gives real socket work up to 10 s.
        auto task = server->start();
        while (server->state() != ServerState::waitingForClient && clock.fireNext()) {
        }
        return QTest::qWaitFor([this] { return server->state() == ServerState::waitingForClient; }, 10000);
    }
    // Connects the phone, says hello and waits until the server counts it.
    bool handshake(Phone &phone)
    {
        // Short-circuits, so hello is sent only after both sockets connect. The server is counted
        // only once its state becomes clientConnected within 3 s.
        return phone.connectTo(ports[0], ports[1]) && phone.hello().startsWith("TW_OK:")
            && QTest::qWaitFor([this] { return server->state() == ServerState::clientConnected; }, 3000);
    }
};

} // namespace

class TestServerService : public QObject {
    Q_OBJECT
private slots:
    // Covers the full path from listening, through hello and answer, to two decoded datagrams and
    // the byte counters.
    void handshakeAndEvents()
    {
        test::LogCapture log;
        Fixture f;
        QSignalSpy changed(f.server.get(), &ServerService::changed);
        QVERIFY(f.start());
        QCOMPARE(f.server->localIP(), QStringLiteral("192.168.1.20"));
        QVERIFY(log.contains("TW Server: Listening on 192.168.1.20"));

        Phone phone;
        QVERIFY(phone.connectTo(f.ports[0], f.ports[1]));
        const QByteArray reply = phone.hello();
        // The answer is "TW_OK:" followed by this machine's host name in UTF-8.
        QCOMPARE(reply, ("TW_OK:" + QHostInfo::localHostName()).toUtf8());
        QTRY_COMPARE(f.server->state(), ServerState::clientConnected);
        QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.1"));
        QVERIFY(log.contains("TW Server: Handshake OK with 127.0.0.1"));
        QVERIFY(log.contains("TW Server: TCP received: TW_HELLO:1"));

        const QByteArray move = R"({"t":"m","dx":1.50,"dy":-2.00})";
        const QByteArray key = R"({"t":"k","key":"c","mod":["win"]})";
        phone.send(move);
        phone.send(key);
        // Events arrive in send order, and "1.50" and "-2.00" decode to 1.5 and -2.
        QTRY_COMPARE(f.events.size(), 2);
        QVERIFY(f.events[0] == MouseEvent::move(1.5, -2));
        QVERIFY(f.events[1] == MouseEvent::keyPress(QStringLiteral("c"), {"win"}));

        // Counted: the hello, the answer and both datagrams.
        QCOMPARE(f.usage.sentBytes(), qint64(reply.size()));
        // Worked: the hello is 10 bytes, the move 30 and the key 33, for 73 received. Only the
        // answer counts as sent.
        QCOMPARE(f.usage.receivedBytes(), qint64(strlen("TW_HELLO:1") + move.size() + key.size()));
        // Stays a lower bound because other emissions of changed may occur besides the three
        // transitions.
        QVERIFY(changed.count() >= 3); // starting, waitingForClient, clientConnected
    }

    // The rows show that BYE is matched after trimming surrounding whitespace, including CR LF.
    // Any extra character, invalid UTF-8 or a leading byte-order mark keeps the phone connected.
    void goodbyeVariants_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("leaves");
        QTest::newRow("plain") << QByteArray("TW_BYE") << true;
        QTest::newRow("white space around") << QByteArray("  TW_BYE \r\n") << true;
        QTest::newRow("trailing character") << QByteArray("TW_BYE!") << false;
        QTest::newRow("other text") << QByteArray("HELLO") << false;
        QTest::newRow("not utf-8") << QByteArray("TW_\xff\xfe") << false;
        QTest::newRow("byte-order mark first") << QByteArray("\xef\xbb\xbfTW_BYE") << false;
    }
    void goodbyeVariants()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, leaves);
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        // Taken before writing, so the else branch can see that a new received line was logged.
        const int received = log.count("TW Server: TCP received: ");
        // Written raw on the control socket, after the handshake.
        phone.control.write(message);
        phone.control.flush();
        if (leaves) {
            QTRY_COMPARE(f.server->state(), ServerState::waitingForClient);
            QVERIFY(log.contains("TW Server: Client sent BYE"));
            QVERIFY(log.contains("TW Server: Client disconnected — resetting for next connection"));
            QCOMPARE(f.server->clientAddress(), QString());
            // Later datagrams from the same address are ignored; the next
            // phone's first datagram, sent after, is the one that arrives.
            phone.send(R"({"t":"m","dx":1,"dy":1})");
            Phone next;
            QVERIFY(f.handshake(next));
            next.send(R"({"t":"c","btn":"right"})");
            QTRY_COMPARE(f.events.size(), 1);
            QVERIFY(f.events[0] == MouseEvent::click(QStringLiteral("right")));
        } else {
            // The message is read and logged, and the phone stays.
            QTRY_VERIFY(log.count("TW Server: TCP received: ") > received);
            // Only an exact BYE after trimming ends the session.
            QCOMPARE(f.server->state(), ServerState::clientConnected);
            phone.send(R"({"t":"c"})");
            QTRY_COMPARE(f.events.size(), 1);
        }
    }

    void connectionEndAndStrayConnections()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        // A connection that never says hello changes nothing but a log line.
        QTcpSocket stray;
        // Connects without sending a hello, as the stray case needs.
        QVERIFY(test::connectSilently(stray, f.ports[0]));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.1"));
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
        stray.disconnectFromHost();
        // Even a connection that never said hello logs a disconnect line, yet the state stays
        // unchanged.
        QVERIFY(log.waitFor("TW Server: Client disconnected"));
        QCOMPARE(f.server->state(), ServerState::waitingForClient);

        Phone phone;
        QVERIFY(f.handshake(phone));
        // abort drops the socket at once, with no goodbye for the server to read.
        phone.control.abort(); // the phone vanishes without a goodbye
        QTRY_COMPARE(f.server->state(), ServerState::waitingForClient);
        QCOMPARE(f.server->clientAddress(), QString());
    }

    void okThatCannotBeSentDropsThePhone()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(phone.connectTo(f.ports[0], f.ports[1]));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.1"));
        // The phone says hello and resets the connection before the answer
        // can go out: writing the answer fails.
        phone.control.write("TW_HELLO:1");
        phone.control.flush();
        // l_onoff 1 with l_linger 0 makes the close send a reset instead of a normal shutdown.
        // That is what makes the server's write of the answer fail.
        const linger reset{1, 0};
        QVERIFY(::setsockopt(int(phone.control.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0);
        phone.control.abort();

        QVERIFY(log.waitFor("TW Server: TCP received: TW_HELLO:1"));
        // The failed answer leads straight to the reset path, with no Handshake OK line in
        // between.
        QVERIFY(log.waitFor("TW Server: Failed to send OK: "));
        QTRY_COMPARE(f.server->state(), ServerState::waitingForClient);
        QCOMPARE(f.server->clientAddress(), QString());
        QVERIFY(!log.contains("TW Server: Handshake OK"));
        QVERIFY(log.contains("TW Server: Client disconnected — resetting for next connection"));
    }

    void silentConnectionsLeaveThePhoneAlone_data()
    {
        QTest::addColumn<int>("silent");
        QTest::addColumn<bool>("closeThem");
        // The counts vary how many silent connections pile up. The closing row also checks that
        // their ends are tracked.
        QTest::newRow("one stays open") << 1 << false;
        QTest::newRow("three stay open") << 3 << false;
        QTest::newRow("two open and close") << 2 << true;
    }
    void silentConnectionsLeaveThePhoneAlone()
    {
        // A port scan, the screen's own probe, a host that says nothing.
        QFETCH(int, silent);
        QFETCH(bool, closeThem);
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));

        // Kept in unique_ptrs so each socket stays open, at a stable address, until the slot
        // returns.
        std::vector<std::unique_ptr<QTcpSocket>> strays;
        for (int i = 0; i < silent; ++i) {
            strays.push_back(std::make_unique<QTcpSocket>());
            QVERIFY(test::connectSilently(*strays.back(), f.ports[0]));
        }
        // Worked: the silent connections plus the phone's own make silent + 1 lines, for example 4
        // with three strays.
        QTRY_COMPARE_WITH_TIMEOUT(log.count("TW Server: TCP connection from 127.0.0.1"), silent + 1, 10000);
        if (closeThem) {
            for (auto &stray : strays)
                stray->disconnectFromHost();
            // Once the strays close, only the phone's control connection is still counted.
            QTRY_COMPARE_WITH_TIMEOUT(f.server->openControlConnections(), 1, 10000);
        }

        // The phone's datagrams still count, so nothing was cut off.
        phone.send(R"({"t":"c"})");
        QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 1, 10000);
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.1"));
        QCOMPARE(phone.control.state(), QAbstractSocket::ConnectedState);
        // None of the silent connections displaced the phone or ended its session.
        QVERIFY(!log.contains("dropping old"));
        QVERIFY(!log.contains("Client disconnected"));
        QVERIFY(!f.delivered.contains("left"));
    }

    void secondHelloTakesOver()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone first;
        QVERIFY(f.handshake(first));

        // A second loopback address, so the server sees a different client host.
        const QHostAddress secondHost(QStringLiteral("127.0.0.2"));
        Phone second;
        QVERIFY(second.connectTo(f.ports[0], f.ports[1], secondHost));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.2", 10000));
        // Connected but silent: the first phone still drags.
        first.send(R"({"t":"d","btn":"left"})");
        // Being merely connected does not take over; the first phone's drag is still delivered.
        QTRY_COMPARE_WITH_TIMEOUT(f.delivered, QStringList{"d"}, 10000);
        QVERIFY(!log.contains("dropping old"));

        // The takeover happens at the second hello, not at the second connect.
        QVERIFY(second.hello().startsWith("TW_OK:"));
        QVERIFY(log.contains("TW Server: New connection while client active — dropping old"));
        QTRY_COMPARE_WITH_TIMEOUT(first.control.state(), QAbstractSocket::UnconnectedState, 10000);
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.2"));
        // The first phone's leaving is delivered before the second one's input.
        first.send(R"({"t":"c","btn":"right"})");
        second.send(R"({"t":"u"})");
        // The first phone's "left" comes before the new phone's "u", so a consumer never sees
        // input from two phones overlap.
        QTRY_COMPARE_WITH_TIMEOUT(f.delivered, (QStringList{"d", "left", "u"}), 10000);
        // Its connection's end is no longer the phone's: nothing changes.
        first.control.abort();
        second.send(R"({"t":"m","dx":1,"dy":0})");
        // Size 4 is the second phone's move. No second "left" appears for the old connection's
        // abort.
        QTRY_COMPARE_WITH_TIMEOUT(f.delivered.size(), 4, 10000);
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        QCOMPARE(f.server->clientAddress(), QStringLiteral("127.0.0.2"));
    }

    void everyPendingConnectionIsAnswered_data()
    {
        QTest::addColumn<bool>("phoneConnected");
        QTest::newRow("no phone yet") << false;
        QTest::newRow("a phone connected") << true;
    }
    void everyPendingConnectionIsAnswered()
    {
        // One host opens a connection, a second opens and closes one, then
        // the first says hello: it must still be read and answered.
        QFETCH(bool, phoneConnected);
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        Phone earlier;
        if (phoneConnected)
            QVERIFY(f.handshake(earlier));

        Phone late;
        QVERIFY(late.connectTo(f.ports[0], f.ports[1], QHostAddress(QStringLiteral("127.0.0.2"))));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.2", 10000));
        QTcpSocket passerBy;
        // A third source address, distinct from both the late phone and any earlier phone.
        QVERIFY(passerBy.bind(QHostAddress(QStringLiteral("127.0.0.3")), 0));
        QVERIFY(test::connectSilently(passerBy, f.ports[0]));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.3", 10000));
        passerBy.disconnectFromHost();
        // The late connection stays counted, plus the earlier phone's when one is connected; the
        // passer-by's is gone.
        QTRY_COMPARE_WITH_TIMEOUT(f.server->openControlConnections(), phoneConnected ? 2 : 1, 10000);

        // The answer still reaches the late host even though another connection opened and closed
        // after it.
        QCOMPARE(late.hello(), ("TW_OK:" + QHostInfo::localHostName()).toUtf8());
        QTRY_COMPARE_WITH_TIMEOUT(f.server->clientAddress(), QStringLiteral("127.0.0.2"), 10000);
        late.send(R"({"t":"c"})");
        QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 1, 10000);
    }

    void longChunkIsLoggedShort()
    {
        // 60 KiB without a line feed: the log shows the start of each chunk
        // and how much was left out, never the whole of it.
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        QTcpSocket flood;
        QVERIFY(test::connectSilently(flood, f.ports[0]));
        // Taken as a baseline, because bytes on a control connection are counted even before any
        // hello.
        const qint64 before = f.usage.receivedBytes();
        const QByteArray data(60 * 1024, 'A');
        flood.write(data);
        // Waits until every flooded byte has been read, so every log line for it exists.
        QTRY_COMPARE_WITH_TIMEOUT(f.usage.receivedBytes() - before, qint64(data.size()), 10000);

        const QString prefix = QStringLiteral("TW Server: TCP received: ");
        // Each line must show exactly 200 'A's, an ellipsis and the number of bytes left out.
        static const QRegularExpression shape(QStringLiteral("^TW Server: TCP received: (A{200})… \\((\\d+) more bytes\\)$"));
        qint64 accounted = 0;
        const QStringList lines = log.matching(prefix);
        QVERIFY(!lines.isEmpty());
        for (const QString &line : lines) {
            const auto m = shape.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line.left(300)));
            // Each line accounts for its chunk's 200 shown bytes plus the omitted count. Worked:
            // one chunk of all 61440 bytes would log "(61240 more bytes)". A sum of 61440 proves
            // every byte was logged once and never in full.
            accounted += 200 + m.captured(2).toLongLong();
        }
        QCOMPARE(accounted, qint64(data.size()));

        // A short message is logged whole, as before.
        flood.write("TW_HELLO:1");
        // The same connection's short text is logged whole after the long chunks.
        QVERIFY(log.waitFor("TW Server: TCP received: TW_HELLO:1", 10000));
    }

    void outOfDescriptorsPausesAndResumes()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());

        rlimit saved{};
        QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
        // Take every descriptor the lowered limit leaves, then give back three.
        rlimit low = saved;
        // Capped at 512 so the padding loop stays short even when the usual limit is large.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
        QVERIFY(::setrlimit(RLIMIT_NOFILE, &low) == 0);
        std::vector<int> padding;
        // The guard closes the padding and restores the limit on every exit, including an early
        // return from a failed QVERIFY.
        auto restore = qScopeGuard([&] {
            for (int fd : padding)
                ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &saved);
        });
        // Opens /dev/null until the process runs out of descriptors. Any error other than EMFILE
        // fails the slot.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                QCOMPARE(errno, EMFILE);
                break;
            }
            padding.push_back(fd);
        }
        QVERIFY(padding.size() >= 3);
        // Three are freed: the idle connection uses one here and one for the server's accepted
        // socket, and the phone's socket takes the last.
        for (int i = 0; i < 3; ++i) {
            ::close(padding.back());
            padding.pop_back();
        }

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(f.ports[0]);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Returns -1 after closing the socket when connect fails. A failed socket() call also
        // yields a negative value.
        auto rawConnect = [&to] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        // One connection the server takes (two descriptors), then the phone's,
        // which takes the last one: the server has none left to accept it.
        const int idle = rawConnect();
        QVERIFY(idle >= 0);
        QTRY_COMPARE_WITH_TIMEOUT(f.server->openControlConnections(), 1, 10000);
        const int phone = rawConnect();
        QVERIFY(phone >= 0);
        // 10 is the length of "TW_HELLO:1".
        QVERIFY(::write(phone, "TW_HELLO:1", 10) == 10);
        // With no descriptor left, the server's accept fails, it logs a TCP server error and
        // pauses accepting, while still waiting for a client.
        QTRY_VERIFY_WITH_TIMEOUT(f.server->acceptPaused(), 10000);
        QVERIFY(log.contains("TW Server: TCP server error: "));
        QCOMPARE(f.server->state(), ServerState::waitingForClient);

        // The idle connection goes: its descriptors free up and the phone's
        // hello is accepted and answered.
        ::close(idle);
        QTRY_COMPARE_WITH_TIMEOUT(f.server->state(), ServerState::clientConnected, 10000);
        QVERIFY(!f.server->acceptPaused());
        QByteArray answer(256, '\0');
        // MSG_DONTWAIT is used because reaching clientConnected implies the answer was already
        // sent, so the read must not block.
        const ssize_t n = ::recv(phone, answer.data(), answer.size(), MSG_DONTWAIT);
        QVERIFY(n > 0);
        QVERIFY(answer.left(int(n)).startsWith("TW_OK:"));
        ::close(phone);
    }

    void datagramAddressCheck()
    {
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));

        // Datagrams are filtered by address, not port: a datagram from the phone's IP on another
        // port is still accepted.
        QUdpSocket otherPort;                      // same IP, another source port
        QVERIFY(otherPort.bind(kLoopback, 0));
        QUdpSocket intruder;                       // another address on loopback
        QVERIFY(intruder.bind(QHostAddress("127.0.0.2"), 0));
        intruder.writeDatagram(R"({"t":"c","btn":"right"})", kLoopback, f.ports[1]);
        otherPort.writeDatagram(R"({"t":"c","btn":"middle"})", kLoopback, f.ports[1]);
        QTRY_COMPARE(f.events.size(), 1);
        // Once this arrives, the intruder's earlier datagram has had its chance; events being
        // exactly middle then left proves it was dropped.
        phone.send(R"({"t":"c","btn":"left"})"); // sentinel, after the intruder's
        QTRY_COMPARE(f.events.size(), 2);
        QVERIFY(f.events[0] == MouseEvent::click(QStringLiteral("middle")));
        QVERIFY(f.events[1] == MouseEvent::click(QStringLiteral("left")));
    }

    void parseErrorsAreLoggedAndSkipped()
    {
        test::FakeClock clock;
        test::LogCapture log;
        Fixture f(&clock);
        QVERIFY(f.start(clock));
        Phone phone;
        QVERIFY(f.handshake(phone));
        const qint64 before = f.usage.receivedBytes();
        // Six rejects: broken JSON, invalid UTF-8, a non-object, a missing "t", a string where a
        // number belongs, and an out-of-range number.
        for (const QByteArray &bad : {QByteArray("{nope"), QByteArray("{\"t\":\"\xc3\x28\"}"), QByteArray("[1]"),
                                      QByteArray(R"({"dx":1})"), QByteArray(R"({"t":"m","dx":"1"})"),
                                      QByteArray(R"({"t":"m","dx":1e308,"dy":1e308})")})
            phone.send(bad);
        // An unknown kind decodes to Kind::other and is still emitted.
        const QByteArray unknown = R"({"t":"zz"})"; // decoded and published, nothing more
        const QByteArray move = R"({"t":"m","dx":2,"dy":0})";
        phone.send(unknown);
        phone.send(move);
        QTRY_COMPARE(f.events.size(), 2);
        // The first is said at once, the rest of the burst once it is over.
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 1);
        // Still going a second later: nothing yet; a quiet second ends the burst.
        clock.advance(1000);
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 1);
        clock.advance(1000);
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 2);
        // Worked: the first of six bad datagrams is logged at once. The other 5 are summed up when
        // the burst ends two fake seconds later, naming the last error.
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: 5 more in 2 s, the last: range error: \"dx\" is out of range: 1e+308"), 1);
        QVERIFY(f.events[0].kind() == MouseEvent::Kind::other);
        QCOMPARE(f.server->state(), ServerState::clientConnected);
        // Only decoded datagrams are counted.
        QCOMPARE(f.usage.receivedBytes() - before, qint64(unknown.size() + move.size()));

        // After a quiet second a lone bad datagram is logged as it is again.
        clock.advance(1000);
        phone.send(R"({"t":"m","dx":"2"})");
        phone.send(move);
        QTRY_COMPARE(f.events.size(), 3);
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 3);
        // The lone error was logged by itself, with no summary.
        QCOMPARE(log.lines().filter("UDP parse error").last().count(" more in "), 0);
    }

    void parseErrorFloodIsOneLinePerBurst()
    {
        test::FakeClock clock;
        test::LogCapture log;
        Fixture f(&clock);
        QVERIFY(f.start(clock));
        Phone phone;
        QVERIFY(f.handshake(phone));
        // In rounds with a good move after each, so the socket's buffer never drops any.
        const QByteArray move = R"({"t":"m","dx":1,"dy":0})";
        // 20 rounds of 100 bad datagrams give 2000 errors: one is logged at once and 1999 appear
        // in the summary.
        for (int round = 0; round < 20; ++round) {
            for (int i = 0; i < 100; ++i)
                phone.send(QByteArray("{bad ") + QByteArray::number(i));
            phone.send(move);
            // Waiting for each round's move keeps the UDP receive buffer from overflowing and
            // dropping datagrams.
            QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), round + 1, 10000);
        }
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 1);
        clock.advance(2000);
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 2);
        QVERIFY(log.contains("[TW-SERVER] UDP parse error: 1999 more in 2 s, the last: "));

        // A flood that goes on is summed up every ten seconds, not at every datagram.
        for (int second = 0; second < 12; ++second) {
            for (int i = 0; i < 50; ++i)
                phone.send("{bad");
            phone.send(move);
            // The 20 moves from the first part come before these, hence the offset 21.
            QTRY_COMPARE_WITH_TIMEOUT(f.events.size(), 21 + second, 10000);
            clock.advance(1000);
        }
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 4);
        QVERIFY(log.contains("[TW-SERVER] UDP parse error: 499 more in 10 s, the last: "));
        clock.advance(1000);
        QCOMPARE(log.count("[TW-SERVER] UDP parse error: "), 5);
        QVERIFY(log.contains("[TW-SERVER] UDP parse error: 100 more in 3 s, the last: "));
    }

    void burstIsReadInBatchesWithoutLoss()
    {
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        // Taken as a baseline, since read notifications may already have fired during the
        // handshake.
        const quint64 notificationsBefore = f.server->readNotifications();
        // All 300 are queued in the socket before the server's loop sees any.
        for (int i = 0; i < 300; ++i)
            phone.send(QStringLiteral(R"({"t":"m","dx":%1,"dy":0})").arg(i).toUtf8());
        QTRY_COMPARE(f.events.size(), 300);
        for (int i = 0; i < 300; ++i)
            QVERIFY(f.events[i] == MouseEvent::move(i, 0));
        // Reads are capped at 128 datagrams per batch, so 300 queued datagrams need at least 128 +
        // 128 + 44.
        QCOMPARE(f.server->largestBatch(), 128);
        QVERIFY(f.server->readNotifications() - notificationsBefore >= 3);
    }

    void busyPortRetriesThenError()
    {
        test::FakeClock clock;
        test::LogCapture log;
        Fixture f(&clock);
        QTcpServer holder;
        // Holds the control port, so every bind attempt finds it busy.
        QVERIFY(holder.listen(kLoopback, f.ports[0]));

        QList<ServerState> states;
        // Appends only real state changes, collapsing repeated changed emissions.
        connect(f.server.get(), &ServerService::changed, this, [&] {
            if (states.isEmpty() || states.last() != f.server->state())
                states.append(f.server->state());
        });
        const qint64 t0 = clock.monotonicMs();
        auto task = f.server->start();
        // Fires fake timers until the error or until none are left.
        while (f.server->state() != ServerState::error && clock.fireNext()) {
        }
        QCOMPARE(f.server->state(), ServerState::error);
        QCOMPARE(f.server->errorMessage(),
                 QStringLiteral("Port 52001 is still in use.\nWait a few seconds and tap Restart, or reboot the app."));
        // Five waits of 500 to 2500 ms and six 200 ms stops.
        QCOMPARE(clock.monotonicMs() - t0, qint64(8700));
        // Worked: waits of 500, 1000, 1500, 2000 and 2500 ms sum to 7500, and six 200 ms stops add
        // 1200, making 8700. The logged wait is 500 times the attempt number.
        for (int n = 1; n <= 5; ++n)
            QVERIFY2(log.contains(QStringLiteral("TW Server: Port busy (attempt %1/5) — retrying in %2ms...").arg(n).arg(500 * n)),
                     qPrintable(QString::number(n)));
        QVERIFY(!log.contains("attempt 6/5"));
        QList<ServerState> expected;
        // Six attempts each go starting then stopped, except the last, which ends in error instead
        // of stopped.
        for (int i = 0; i < 6; ++i)
            expected << ServerState::starting << ServerState::stopped;
        expected.removeLast();
        expected << ServerState::error;
        QCOMPARE(states, expected);

        // The user frees the port and presses Start.
        holder.close();
        // A restart after the port is freed reaches waitingForClient and clears the old error
        // message.
        auto restart = f.server->start();
        while (f.server->state() != ServerState::waitingForClient && clock.fireNext()) {
        }
        QCOMPARE(f.server->state(), ServerState::waitingForClient);
        QCOMPARE(f.server->errorMessage(), QString());
    }

    void busyEventPortAlsoReportsControlPortText()
    {
        test::FakeClock clock;
        Fixture f(&clock);
        QUdpSocket holder;
        // Holding only the UDP event port still gives the control port's busy text.
        QVERIFY(holder.bind(kLoopback, f.ports[1]));
        auto task = f.server->start();
        while (f.server->state() != ServerState::error && clock.fireNext()) {
        }
        QVERIFY(f.server->errorMessage().startsWith("Port 52001 is still in use."));
    }

    void otherBindErrorIsNotRetried()
    {
        test::LogCapture log;
        ServerService::Options o;
        // An error other than a busy port fails at once, with no retry lines.
        o.bindAddress = QHostAddress("240.0.0.1"); // reserved, never an address of this machine
        o.controlPort = test::freePort();
        o.eventPort = test::freePort();
        DataUsage usage(Clock::system());
        o.dataUsage = &usage;
        ServerService server(o);
        QCoro::waitFor(server.start());
        QCOMPARE(server.state(), ServerState::error);
        QVERIFY(server.errorMessage().startsWith("Failed to start server.\n"));
        // The error message carries detail after the fixed prefix.
        QVERIFY(server.errorMessage().size() > int(strlen("Failed to start server.\n")));
        QVERIFY(!log.contains("Port busy"));
    }

    void stopClosesEverything()
    {
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        QCoro::waitFor(f.server->stop());
        QCOMPARE(f.server->state(), ServerState::stopped);
        QCOMPARE(f.server->clientAddress(), QString());
        QTRY_COMPARE(phone.control.state(), QAbstractSocket::UnconnectedState);
        QTcpSocket probe;
        probe.connectToHost(kLoopback, f.ports[0]);
        // A failed connect within 1 s shows that the listener is closed.
        QVERIFY(!probe.waitForConnected(1000));
        // And the ports can be bound again at once.
        QVERIFY(f.start());
    }

    void stopWithAStrayConnectionGoesStraightToStopped()
    {
        test::LogCapture log;
        Fixture f;
        QVERIFY(f.start());
        QTcpSocket stray; // connected, never says anything
        QVERIFY(test::connectSilently(stray, f.ports[0]));
        QVERIFY(log.waitFor("TW Server: TCP connection from 127.0.0.1"));
        Phone phone;
        QVERIFY(f.handshake(phone));

        QList<ServerState> states;
        // Records every emission, so the list shows each state change stop caused.
        connect(f.server.get(), &ServerService::changed, this, [&] { states << f.server->state(); });
        // Cleared so that only lines logged during stop are checked.
        log.clear();
        QCoro::waitFor(f.server->stop());
        // stop goes straight to stopped, with no waitingForClient step for the phone or the stray
        // leaving.
        QCOMPARE(states, QList<ServerState>{ServerState::stopped});
        QVERIFY(!log.contains("Client disconnected"));
        QTRY_COMPARE(stray.state(), QAbstractSocket::UnconnectedState);
    }

    void disposeSilencesListeners()
    {
        Fixture f;
        QVERIFY(f.start());
        Phone phone;
        QVERIFY(f.handshake(phone));
        // Sent before dispose, so a datagram may already be on its way when the listeners are
        // silenced.
        phone.send(R"({"t":"c"})");
        QSignalSpy changed(f.server.get(), &ServerService::changed);
        f.server->dispose();
        // What dispose() left queued has run by now.
        QVERIFY(test::postedEventsRan());
        // Nothing is emitted after dispose, not even for input queued before it.
        QCOMPARE(f.events.size(), 0);
        QCOMPARE(changed.count(), 0);
        QTcpSocket probe;
        probe.connectToHost(kLoopback, f.ports[0]);
        // The listener is closed, as after stop.
        QVERIFY(!probe.waitForConnected(1000));
    }

    void chooseLocalIP_data()
    {
        using L = QList<QList<QHostAddress>>;
        QTest::addColumn<L>("interfaces");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("192.168 wins") << L{{QHostAddress("172.16.0.5")}, {QHostAddress("192.168.0.9")}} << "192.168.0.9";
        QTest::newRow("10 wins") << L{{QHostAddress("fd00::1"), QHostAddress("10.1.2.3")}} << "10.1.2.3";
        QTest::newRow("equal rank, earlier wins") << L{{QHostAddress("10.0.0.1")}, {QHostAddress("192.168.1.1")}} << "10.0.0.1";
        QTest::newRow("only 172.16: first of first") << L{{QHostAddress("172.16.4.4"), QHostAddress("172.16.5.5")}, {QHostAddress("172.17.0.1")}} << "172.16.4.4";
        QTest::newRow("ipv6 only") << L{{QHostAddress("2001:db8::5")}} << "2001:db8::5";
        QTest::newRow("none") << L{} << "0.0.0.0";
    }
    void chooseLocalIP()
    {
        QFETCH(QList<QList<QHostAddress>>, interfaces);
        QFETCH(QString, chosen);
        // A static function, so it needs no server or network.
        QCOMPARE(ServerService::chooseLocalIP(interfaces), chosen);
    }
};

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestServerService)
#include "tst_server_service.moc"
