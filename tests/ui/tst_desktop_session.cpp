/*
 * Exercises a desktop session wired to loopback ports, a fake clock, in-memory preferences, a
 * counting autostart backend and a controller that records injected input. The fixture builds the
 * session and drives it in two ways. Real socket traffic is waited on, and whenever the session
 * instead sits on a fake-clock timer, that timer is fired by hand. This moves start-up through its
 * stages (preparing, waiting before start, waiting before probe, finished) one step at a time.
 * Each test slot then plays a phone with plain TCP, UDP or WebSocket clients and checks one
 * behaviour of the session.
 */
#include "core/first_event.h"
#include "desktop/audio/capture_control.h"
#include "desktop/auto_start_service.h"
#include "desktop/data_usage.h"
#include "desktop/desktop_session.h"
#include "desktop/discovery_service.h"
#include "desktop/mouse_controller.h"
#include "desktop/trusted_phones.h"
#include "desktop/web_remote/web_remote_seal.h"
#include "desktop/web_remote/web_remote_server.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/preferences_store.h"
#include "recording_injector.h"
#include "security/identity.h"
#include "test_helpers.h"

#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QWebSocket>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

using Stage = DesktopSession::Stage;

// Counts registrations on top of the real XDG backend.
class CountingAutoStart final : public AutoStartBackend {
public:
    // Forwards every call to a real XDG backend rooted at the given folder, so entries are really
    // written to disk; only registerApp and unregisterApp are also counted.
    explicit CountingAutoStart(const QString &dir) : m_real(dir) {}
    void setup(const QString &n, const QString &p) override { m_real.setup(n, p); }
    bool isRegistered(QString *e) const override { return m_real.isRegistered(e); }
    // The count rises before the real call, so a failed registration still counts as one attempt.
    QString registerApp() override { ++registrations; return m_real.registerApp(); }
    QString unregisterApp() override { ++removals; return m_real.unregisterApp(); }
    QString entryPath() const { return m_real.entryPath(); }
    int registrations = 0;
    int removals = 0;

private:
    XdgAutoStartBackend m_real;
};

// The sound capture stands in for ffmpeg: it only says what it was asked.
class FakeCapture final : public CaptureControl {
public:
    // The list is not owned; it must outlive the capture, which the fixture ensures by keeping it
    // as a member.
    explicit FakeCapture(QStringList *calls) : m_calls(calls) {}
    void setLowLatency(bool on) override { *m_calls << QStringLiteral("lowLatency %1").arg(int(on)); }
    void setSelectedDeviceIndex(const QString &index) override { *m_calls << QStringLiteral("device ") + index; }
    // Both coroutines finish at once, so a session awaiting start or stop never waits on this
    // fake.
    QCoro::Task<> startCapturing() override { *m_calls << QStringLiteral("start"); co_return; }
    QCoro::Task<> stopCapturing() override { *m_calls << QStringLiteral("stop"); co_return; }
    // Always reports not running, so any stop the session issues is not caused by a running stream
    // here.
    bool isRunning() const override { return false; }

private:
    QStringList *m_calls;
};

// One copy of what the screen could read at a serverChanged emission, kept so the tests can check
// states after the fact.
struct Snapshot {
    ServerState state;
    QString clientAddress;
    QString errorMessage;
};

// One session on loopback ports with a fake clock, in-memory settings, a
// temporary autostart folder and a controller that records what it injects.
struct SessionFixture {
    SessionFixture()
    {
        // Three distinct free ports, so the control, event and discovery sockets never collide
        // within one test.
        const QList<quint16> ports = freePorts(3);
        controlPort = ports[0];
        eventPort = ports[1];
        discoveryPort = ports[2];
        autoStart = std::make_unique<CountingAutoStart>(dir.path() + "/autostart");
        auto recorder = std::make_unique<RecordingInjector>();
        // The raw pointer stays valid only while the controller, which now owns the recorder, is
        // alive.
        injector = recorder.get();
        controller = std::make_unique<MouseController>(std::move(recorder), &clock);
        // The test's phone (127.0.0.1) was allowed before.
        prefs.setValue(TrustedPhones::preferenceKey, QStringList{QStringLiteral("127.0.0.1")});
    }

    DesktopSession *create()
    {
        DesktopSession::Options o;
        o.serverOptions.controlPort = controlPort;
        o.serverOptions.eventPort = eventPort;
        o.serverOptions.bindAddress = QHostAddress::LocalHost;
        // The lambda reads the member on every call, so a test can change the interfaces after
        // construction but before start-up.
        o.serverOptions.interfaceAddresses = [this] { return interfaces; };
        o.discoveryPort = discoveryPort;
        o.clock = &clock;
        o.dataUsage = &usage;
        o.preferences = &prefs;
        o.autoStart = autoStart.get();
        o.controller = controller.get();
        o.createCapture = [this] { return std::make_unique<FakeCapture>(&captureCalls); };
        o.webRemotePort = 0;
        // An empty URL keeps the default update address from the options.
        if (!updateBase.isEmpty())
            o.updateOptions.baseUrl = updateBase;
        session = std::make_unique<DesktopSession>(std::move(o));
        // Records a snapshot on every emission, including repeats of the same state, so tests can
        // count transitions.
        QObject::connect(session.get(), &DesktopSessionApi::serverChanged, [this] {
            seen << Snapshot{session->state(), session->clientAddress(), session->errorMessage()};
        });
        return session.get();
    }

    // The clock moves only where the session waits for it.
    bool settleAt(Stage stage)
    {
        // Waits on real events for up to ten seconds; only after the stage is reached does the
        // fake clock jump by the settle delay.
        if (!QTest::qWaitFor([&] { return session->stage() == stage; }, 10000))
            return false;
        clock.advance(DesktopSession::settleMs);
        return true;
    }

    bool startUp()
    {
        // Creates a session only if the test has not already made one, so a test can customize
        // options or connect signals before calling this.
        if (!session)
            create();
        session->startUp();
        // Start-up counts as done only at the finished stage, which needs every settle timer to
        // have fired.
        return stepUntil([&] { return session->stage() == Stage::finished; });
    }

    // Real sockets run until pred holds; whenever the session waits on the
    // clock instead, its next timer fires.
    template<typename Pred>
    bool stepUntil(Pred pred)
    {
        // At most 50 rounds; each round either finds pred true or fires exactly one pending fake
        // timer, in clock order.
        for (int i = 0; i < 50; ++i) {
            // Returns false if neither pred nor a pending timer appears within ten seconds, which
            // catches a session stuck on a real socket.
            if (!QTest::qWaitFor([&] { return pred() || clock.activeTimerCount() > 0; }, 10000))
                return false;
            if (pred())
                return true;
            clock.fireNext();
        }
        // After 50 fired timers the answer is whatever pred says now, so a session that loops on
        // timers fails the check instead of hanging.
        return pred();
    }

    bool stateIs(ServerState s) { return stepUntil([&] { return session->state() == s; }); }

    // A phone: the TCP handshake; answers what the server wrote back.
    QByteArray handshake()
    {
        // Replaces any earlier phone; the old socket is destroyed, which closes its connection.
        phone = std::make_unique<QTcpSocket>();
        phone->connectToHost(QHostAddress::LocalHost, controlPort);
        phone->write("TW_HELLO:1");
        QByteArray answer;
        // The result of the wait is ignored; on a time-out the caller sees whatever bytes arrived,
        // possibly none.
        QTest::qWaitFor([&] {
            answer += phone->readAll();
            return !answer.isEmpty() && session->state() == ServerState::clientConnected;
        }, 10000);
        return answer;
    }

    // Sent from the fixture's own unbound socket; the handshake must come first or the session has
    // no client to route the datagram for.
    void send(const QString &packet) { udp.writeDatagram(packet.toUtf8(), QHostAddress::LocalHost, eventPort); }

    // Members are destroyed in reverse order, so the session, declared last, goes first while the
    // clock, store, backend and controller it points to still exist.
    FakeClock clock;
    MemoryPreferencesStore prefs;
    QTemporaryDir dir;
    std::unique_ptr<CountingAutoStart> autoStart;
    DataUsage usage{&clock};
    RecordingInjector *injector = nullptr;
    std::unique_ptr<MouseController> controller;
    QStringList captureCalls;
    QUrl updateBase; // the suite's unreachable one when empty
    QList<QList<QHostAddress>> interfaces{{QHostAddress(QHostAddress::LocalHost)}};
    quint16 controlPort = 0;
    quint16 eventPort = 0;
    quint16 discoveryPort = 0;
    QList<Snapshot> seen;
    QUdpSocket udp;
    std::unique_ptr<QTcpSocket> phone;
    // Declared after everything the session's options point to, which keeps those pointers valid
    // for the session's whole life.
    std::unique_ptr<DesktopSession> session;
};

} // namespace

class TstDesktopSession : public QObject {
    Q_OBJECT
private slots:
    void startUpRunsInOrder()
    {
        // The update server takes the request and never answers.
        QTcpServer silent;
        // The socket accepts the update request but never replies, so the check can end only
        // through its own time-out.
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        SessionFixture f;
        f.updateBase = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        f.create();
        QStringList order;
        // Describes the server state and whether settings are loaded yet (1 or 0), for use in the
        // recorded order.
        auto where = [&] {
            return QStringLiteral("server %1, settings %2")
                .arg(serverStateName(f.session->state()))
                .arg(int(f.session->settings().has_value()));
        };
        QObject::connect(f.session.get(), &DesktopSessionApi::updateCheckChanged, [&] {
            order << QStringLiteral("checking %1, ").arg(int(f.session->isCheckingForUpdate())) + where();
        });
        QObject::connect(f.session.get(), &DesktopSessionApi::updateChecked,
                         [&](const UpdateCheckResult &result, bool announce) {
                             order << QStringLiteral("checked: error %1, announce %2")
                                          .arg(int(result.status == UpdateCheckResultStatus::error))
                                          .arg(int(announce));
                         });
        QObject::connect(f.session.get(), &DesktopSessionApi::settingsLoaded,
                         [&] { order << QStringLiteral("settings loaded, ") + where(); });
        f.session->startUp();
        // The first signal fires inside startUp itself, before any server work or settings load.
        QCOMPARE(order, QStringList{"checking 1, server stopped, settings 0"});
        // Nothing starts while the update check runs, however long it takes.
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections(), 10000);
        // Five seconds of fake time are not enough to leave the preparing stage; the server and
        // discovery socket stay down.
        f.clock.advance(5000);
        QCOMPARE(f.session->stage(), Stage::preparing);
        QCOMPARE(f.session->state(), ServerState::stopped);
        QVERIFY(!f.session->discovery()->isBound());

        // The check gives up on its own time-out; only then does the rest go on.
        QVERIFY(f.stepUntil([&] { return f.session->stage() == Stage::waitingBeforeStart; }));
        // Settings load only after the check reports, and the server is still stopped when they
        // do.
        QCOMPARE(order, QStringList({"checking 1, server stopped, settings 0", "checking 0, server stopped, settings 0",
                                     "checked: error 1, announce 0", "settings loaded, server stopped, settings 1"}));
        // First run: every setting at its default.
        QCOMPARE(*f.session->settings(), ServerSettings{});
        QVERIFY(!f.session->discovery()->isBound());
        // Only the settle delay after waitingBeforeStart binds the discovery socket and opens the
        // server.
        f.clock.advance(DesktopSession::settleMs);
        QVERIFY(f.stepUntil([&] { return f.session->stage() == Stage::waitingBeforeProbe; }));
        QVERIFY(f.session->discovery()->isBound());
        QCOMPARE(f.session->state(), ServerState::waitingForClient);
        // The second settle delay is the last; the stage becomes finished without any socket
        // activity.
        f.clock.advance(DesktopSession::settleMs);
        QCOMPARE(f.session->stage(), Stage::finished);

        // The update check runs once per session, not at every start-up.
        order.clear();
        f.session->startUp();
        QVERIFY(f.settleAt(Stage::waitingBeforeStart));
        // The second start-up emits no update signals at all, only the settings load, and sees the
        // server already running.
        QCOMPARE(order, QStringList{"settings loaded, server waitingForClient, settings 1"});
    }

    void captureFollowsThePhone()
    {
        SessionFixture f;
        // Stored before start-up, so the loaded settings already have streaming on.
        f.prefs.setValue(ServerSettings::keyAudioEnabled, true);
        QVERIFY(f.startUp());
        QVERIFY(f.session->audioEnabled());
        // Streaming on but no phone: nothing was even made.
        QVERIFY(f.captureCalls.isEmpty());
        f.session->selectAudioDevice(QStringLiteral("speakers.monitor"));
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        // The capture is configured (latency flag, then device) before it starts, and only once a
        // phone has connected.
        QCOMPARE(f.captureCalls, QStringList({"lowLatency 0", "device speakers.monitor", "start"}));

        // The phone leaves: capture stops with it.
        f.captureCalls.clear();
        f.phone->write("TW_BYE");
        // After TW_BYE the server returns to waiting, and the only capture call is one stop.
        QTRY_COMPARE_WITH_TIMEOUT(f.session->state(), ServerState::waitingForClient, 10000);
        QCOMPARE(f.captureCalls, QStringList{"stop"});

        // Switched off, a phone starts nothing; the choice is stored.
        f.captureCalls.clear();
        QCoro::waitFor(f.session->setAudioEnabled(false));
        QCOMPARE(f.prefs.value(ServerSettings::keyAudioEnabled), QVariant(false));
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        // With streaming off, the second phone's connection produces no start; the list holds
        // exactly one stop.
        QCOMPARE(f.captureCalls, QStringList{"stop"});

        // Low latency while a phone listens restarts the stream with it.
        QCoro::waitFor(f.session->setAudioEnabled(true));
        // The stop from before is still at the front of the list, so it is skipped; turning
        // streaming on with a phone present starts capture with the same device.
        QCOMPARE(f.captureCalls.mid(1), QStringList({"lowLatency 0", "device speakers.monitor", "start"}));
        f.captureCalls.clear();
        QCoro::waitFor(f.session->setAudioLowLatency(true));
        QCOMPARE(f.prefs.value(ServerSettings::keyAudioLowLatency), QVariant(true));
        // The new latency is set, the stream stops, then it is set again with the device and
        // restarted, five calls in that order.
        QCOMPARE(f.captureCalls, QStringList({"lowLatency 1", "stop", "lowLatency 1", "device speakers.monitor", "start"}));
    }

    void serverStatesAsTheScreenSeesThem()
    {
        // A whole life: start, phone, stop, and a start against a busy port.
        SessionFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        f.session->stopServer();
        QVERIFY(f.stateIs(ServerState::stopped));
        QTcpServer squatter;
        // Holding the control port on loopback makes the next server start fail.
        QVERIFY(squatter.listen(QHostAddress::LocalHost, f.controlPort));
        f.session->startServer();
        QVERIFY(f.stateIs(ServerState::error));

        // Keeps the last snapshot per state; QMap returns its keys in ascending order, so the list
        // below follows the enum's order rather than the order they were seen.
        QMap<ServerState, Snapshot> last;
        for (const Snapshot &s : f.seen)
            last[s.state] = s;
        QCOMPARE(last.keys(), QList<ServerState>({ServerState::stopped, ServerState::starting,
                                                  ServerState::waitingForClient, ServerState::clientConnected,
                                                  ServerState::error}));
        QCOMPARE(last[ServerState::clientConnected].clientAddress, QStringLiteral("127.0.0.1"));
        QCOMPARE(last[ServerState::error].errorMessage,
                 QStringLiteral("Port 52001 is still in use.\nWait a few seconds and tap Restart, or reboot the app."));
    }

    void handshakeAnswersWithHostName()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        // The reply is the TW_OK prefix followed by the host name, with nothing after it.
        QCOMPARE(f.handshake(), ("TW_OK:" + QHostInfo::localHostName()).toUtf8());
        // All traffic goes to the session's meter.
        f.phone->write("x");
        // Received bytes are the 10 of TW_HELLO:1 plus the single x, giving 11.
        QTRY_COMPARE(f.usage.receivedBytes(), qint64(11));
        // Sent bytes are the 6 of the TW_OK: prefix plus the host name's UTF-8 length.
        QCOMPARE(f.usage.sentBytes(), qint64(6 + QHostInfo::localHostName().toUtf8().size()));
        QCOMPARE(f.session->dataUsage(), &f.usage);
    }

    void discoveryResponderFollowsTheServer()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        QUdpSocket phone;
        QVERIFY(phone.bind(QHostAddress::LocalHost, 0));
        // Returns an empty object when no reply comes within ten seconds or the reply lacks the
        // prefix; the rest of the datagram is parsed as JSON.
        auto probe = [&]() -> QJsonObject {
            phone.writeDatagram("TW_DISCOVER", QHostAddress::LocalHost, f.discoveryPort);
            if (!QTest::qWaitFor([&] { return phone.hasPendingDatagrams(); }, 10000))
                return {};
            const QByteArray reply = phone.receiveDatagram().data();
            if (!reply.startsWith(discovery::replyPrefix.toUtf8()))
                return {};
            return QJsonDocument::fromJson(reply.mid(discovery::replyPrefix.size())).object();
        };
        // The default given to toBool is the opposite of the expected value, so a missing or empty
        // reply fails each comparison.
        QCOMPARE(probe().value("running").toBool(false), true);
        f.session->stopServer();
        QVERIFY(f.stateIs(ServerState::stopped));
        QCOMPARE(probe().value("running").toBool(true), false);
    }

    void localAddressFromTheInterfaces_data()
    {
        QTest::addColumn<QList<QList<QHostAddress>>>("interfaces");
        QTest::addColumn<QString>("ip");
        // The expected value is whatever chooseLocalIP gives for an empty list, so the test does
        // not fix it.
        QTest::newRow("no interfaces") << QList<QList<QHostAddress>>{} << ServerService::chooseLocalIP({});
        QTest::newRow("loopback only") << QList<QList<QHostAddress>>{{QHostAddress(QHostAddress::LocalHost)}}
                                       << "127.0.0.1";
    }
    void localAddressFromTheInterfaces()
    {
        QFETCH(QList<QList<QHostAddress>>, interfaces);
        QFETCH(QString, ip);
        SessionFixture f;
        f.interfaces = interfaces;
        QVERIFY(f.startUp());
        QCOMPARE(f.session->localIP(), ip);
        // Without a usable address there is nothing to probe, so the check stops here.
        if (ip.isEmpty() || ip == QLatin1String("0.0.0.0"))
            return;
        // The self-probe went to that address.
        LogCapture log;
        f.session->selfProbe();
        // The self-probe shows up in the log as a TCP connection from the chosen address.
        QTRY_VERIFY(log.contains("TW Server: TCP connection from " + ip));
    }

    void inputEventsAreRoutedToTheController()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        f.send(TWProtocol::movePacket(3, -2));
        f.send(TWProtocol::clickPacket("right"));
        // The move gives one action and the right click gives two, a press and a release.
        QTRY_COMPARE(f.injector->actions.size(), 3);
        QVERIFY2(f.injector->actions[0].startsWith("move "), qPrintable(f.injector->actions[0]));
        QVERIFY(f.injector->actions[1].startsWith("down right "));
        QVERIFY(f.injector->actions[2].startsWith("up right "));
    }

    void heldInputLetGoWhenThePhoneLeaves()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        f.send(TWProtocol::buttonDownPacket);
        // The press is held until something lets it go.
        QTRY_VERIFY(f.controller->holdsInput());
        f.phone->write("TW_BYE");
        QTRY_VERIFY(!f.controller->holdsInput());
        // Leaving the phone releases the held left button before the server goes back to waiting.
        QVERIFY(f.injector->actions.last().startsWith("up left "));
        QCOMPARE(f.session->state(), ServerState::waitingForClient);
    }

    void newPhoneWaitsForAnAnswer_data()
    {
        QTest::addColumn<bool>("allow");
        QTest::newRow("allowed") << true;
        QTest::newRow("denied") << false;
    }
    void newPhoneWaitsForAnAnswer()
    {
        QFETCH(bool, allow);
        SessionFixture f;
        QVERIFY(f.startUp());
        QSignalSpy asked(f.session.get(), &DesktopSessionApi::approvalChanged);
        QSignalSpy listChanged(f.session.get(), &DesktopSessionApi::trustedPhonesChanged);
        QTcpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
        stranger.connectToHost(QHostAddress::LocalHost, f.controlPort);
        stranger.write("TW_HELLO:1");
        QTRY_VERIFY_WITH_TIMEOUT(f.session->pendingApprovalAddress() == QLatin1String("127.0.0.2"), 10000);
        QVERIFY(asked.count() >= 1);
        // While the approval is pending the server stays waiting; the stranger is not yet a
        // client.
        QCOMPARE(f.session->state(), ServerState::waitingForClient);
        // The one trusted entry is the address stored by the fixture.
        QCOMPARE(f.session->trustedPhoneCount(), 1);

        if (allow)
            f.session->allowPhone(QStringLiteral("127.0.0.2"));
        else
            f.session->denyPhone(QStringLiteral("127.0.0.2"));
        QTRY_VERIFY_WITH_TIMEOUT(f.session->pendingApprovalAddress().isEmpty(), 10000);
        if (allow) {
            QTRY_COMPARE_WITH_TIMEOUT(f.session->state(), ServerState::clientConnected, 10000);
            QCOMPARE(f.session->clientAddress(), QStringLiteral("127.0.0.2"));
            // Allowing adds the stranger's address to the list, so two are trusted.
            QCOMPARE(f.session->trustedPhoneCount(), 2);
            QVERIFY(listChanged.count() >= 1);
        } else {
            // Denying closes the stranger's connection and leaves the list unchanged.
            QTRY_VERIFY_WITH_TIMEOUT(stranger.state() == QAbstractSocket::UnconnectedState, 10000);
            QCOMPARE(f.session->state(), ServerState::waitingForClient);
            QCOMPARE(f.session->trustedPhoneCount(), 1);
        }

        // Forgetting empties the stored list; the next hello is asked about again.
        QVERIFY(f.session->forgetTrustedPhones());
        QCOMPARE(f.session->trustedPhoneCount(), 0);
        // Forgetting removes the preference key itself, not just its contents.
        QVERIFY(!f.prefs.contains(TrustedPhones::preferenceKey));
        f.phone = std::make_unique<QTcpSocket>();
        f.phone->connectToHost(QHostAddress::LocalHost, f.controlPort);
        f.phone->write("TW_HELLO:1");
        QTRY_VERIFY_WITH_TIMEOUT(f.session->pendingApprovalAddress() == QLatin1String("127.0.0.1"), 10000);
    }

    void trustedListFollowsOtherWriters()
    {
        // The key pair is kept in the session's own store (never the user's
        // when a test gives one), and the list shown follows what another
        // process (`tarnwick --trust`) writes, without any phone connecting.
        SessionFixture f;
        f.create();
        // Creating the session alone writes a private key into the given store.
        QVERIFY(f.prefs.contains(Identity::privateKeyPreference));
        QSignalSpy listChanged(f.session.get(), &DesktopSessionApi::trustedPhonesChanged);
        // No change is reported while nothing in the store has changed, however much fake time
        // passes.
        f.clock.advance(4000);
        QCOMPARE(listChanged.count(), 0);
        const QByteArray key = Identity::generate(QStringLiteral("phone")).keyId();
        f.prefs.setValue(TrustedPhones::keysPreferenceKey,
                         QStringLiteral("[{\"key\":\"%1\",\"name\":\"Anna's phone\"}]")
                             .arg(QString::fromLatin1(key.toBase64())));
        // The write is noticed only once the fake clock moves on, and it is reported once.
        f.clock.advance(2000);
        QCOMPARE(listChanged.count(), 1);
        // The keyed entry, with its name and no address, comes before the address-only entry from
        // the fixture.
        QCOMPARE(f.session->trustedPhoneList(),
                 (QList<TrustedPhone>{{key, QStringLiteral("Anna's phone"), {}}, {{}, {}, QStringLiteral("127.0.0.1")}}));
        // Removing one from the screen leaves the other.
        QVERIFY(f.session->removeTrustedPhone(f.session->trustedPhoneList().first()));
        QCOMPARE(f.session->trustedPhoneList(), (QList<TrustedPhone>{{{}, {}, QStringLiteral("127.0.0.1")}}));
    }

    void webRemoteRunsWithTheServerAndDrivesTheController()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        WebRemoteApi *web = f.session->webRemote();
        QVERIFY(web);
        QVERIFY(web->isListening());

        // A browser with the code (sealed link): its touches reach the session's controller.
        QWebSocket browser;
        QStringList got;
        // Each side adds its own nonce to the hello; the key is derived from the session's code
        // and both nonces.
        const QByteArray pageNonce = webseal::newHelloNonce();
        webseal::Stream out, in;
        QObject::connect(&browser, &QWebSocket::textMessageReceived, [&](const QString &m) {
            // Only the desktop's hello parses as one; it carries the desktop nonce, and the page
            // answers with a sealed proof over the outgoing stream.
            if (const auto desktopNonce = webseal::parseHello(m.toLatin1())) {
                const QByteArray key = webseal::deriveKey(web->code().toUtf8(), pageNonce, *desktopNonce);
                out = webseal::Stream(key, webseal::Direction::fromPage);
                in = webseal::Stream(key, webseal::Direction::fromDesktop);
                browser.sendBinaryMessage(out.seal(webseal::pageProof));
            }
        });
        QObject::connect(&browser, &QWebSocket::binaryMessageReceived, [&](const QByteArray &box) {
            // Boxes that fail to open are dropped, so only text the page can verify is recorded.
            if (const auto plain = in.open(box))
                got << QString::fromUtf8(*plain);
        });
        browser.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(web->port())));
        QTRY_COMPARE_WITH_TIMEOUT(browser.state(), QAbstractSocket::ConnectedState, 10000);
        browser.sendTextMessage(QString::fromLatin1(webseal::helloText(pageNonce)));
        // The desktop's sealed ok confirms the proof was accepted.
        QTRY_VERIFY_WITH_TIMEOUT(got.contains(QStringLiteral("ok")), 10000);
        browser.sendBinaryMessage(out.seal("s 1 150 300"));
        browser.sendBinaryMessage(out.seal("m 1 190 300"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.injector->actions.isEmpty(), 10000);
        // The sealed touch messages reach the same controller as the phone's events; the first
        // action they cause is a move.
        QVERIFY2(f.injector->actions.first().startsWith("move "), qPrintable(f.injector->actions.first()));

        // Stopping the server closes the browsers and the port.
        f.session->stopServer();
        QVERIFY(f.stateIs(ServerState::stopped));
        // Stopping the server closes the web remote's port as well as connected browsers.
        QVERIFY(!web->isListening());
        QTRY_COMPARE_WITH_TIMEOUT(browser.state(), QAbstractSocket::UnconnectedState, 10000);
        f.session->startServer();
        QVERIFY(f.stateIs(ServerState::waitingForClient));
        // Starting the server again reopens the web remote on the same object.
        QVERIFY(web->isListening());
    }

    void restartGoesThroughStopAndStartThenProbes()
    {
        LogCapture log;
        SessionFixture f;
        QVERIFY(f.startUp());
        // The start-up probe has already been logged once, so later counts are taken relative to
        // this one.
        const int probes = log.count("TW Server: TCP connection from");
        f.seen.clear();
        f.session->restart();
        QVERIFY(f.stepUntil([&] { return f.session->stage() == Stage::waitingBeforeProbe; }));
        QCOMPARE(f.session->state(), ServerState::waitingForClient);
        // A restart emits exactly three server changes, stopped then starting then waiting, and
        // nothing in between.
        QCOMPARE(f.seen.size(), 3);
        QCOMPARE(QList<ServerState>({f.seen[0].state, f.seen[1].state, f.seen[2].state}),
                 QList<ServerState>({ServerState::stopped, ServerState::starting, ServerState::waitingForClient}));
        // No probe happens until the settle delay after the restart has passed.
        QCOMPARE(log.count("TW Server: TCP connection from"), probes);
        f.clock.advance(DesktopSession::settleMs);
        // One settle delay later, exactly one more probe connects.
        QTRY_COMPARE(log.count("TW Server: TCP connection from"), probes + 1);
        QVERIFY(f.handshake().startsWith("TW_OK:"));
    }

    void phoneConnectedBeforeTheSelfProbeStays()
    {
        // A phone that connects right after the server starts is not cut
        // off by the session's own probe of its port.
        LogCapture log;
        SessionFixture f;
        f.create();
        f.session->startUp();
        QVERIFY(f.stepUntil([&] { return f.session->stage() == Stage::waitingBeforeProbe; }));
        // The phone connects while the session is still waiting to probe.
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        f.clock.advance(DesktopSession::settleMs);
        QCOMPARE(f.session->stage(), Stage::finished);
        // Two connections are logged: the phone's and the self-probe's.
        QTRY_COMPARE(log.count("TW Server: TCP connection from"), 2);
        f.send(TWProtocol::clickPacket("left"));
        // A left click gives a press and a release; arriving means the phone is still the routed
        // client after the probe.
        QTRY_COMPARE(f.injector->actions.size(), 2);
        QCOMPARE(f.session->state(), ServerState::clientConnected);
        QVERIFY(!log.contains("dropping old"));
    }

    void selfProbeLeavesTheErrorAlone()
    {
        // Another program holds the event port: the server ends in error, and
        // the probe that follows must not make it look ready for a phone.
        SessionFixture f;
        QUdpSocket holder;
        // Holding the event port on loopback makes the server fail while start-up still runs to
        // its end.
        QVERIFY(holder.bind(QHostAddress::LocalHost, f.eventPort));
        f.create();
        f.session->startUp();
        QVERIFY(f.stepUntil([&] { return f.session->stage() == Stage::finished; }));
        QCOMPARE(f.session->state(), ServerState::error);
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, f.controlPort);
        // With the server in error, the control port is not listening and the connection is
        // refused.
        QTRY_COMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
        QCOMPARE(f.session->state(), ServerState::error);
    }

    void tearDownReleasesEverything()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        f.send(TWProtocol::buttonDownPacket);
        QTRY_VERIFY(f.controller->holdsInput());
        CaptureControl *capture = f.session->capture();
        QVERIFY(capture);
        // Asking again returns the same object, so the session creates a capture at most once.
        QCOMPARE(f.session->capture(), capture); // one capture per session
        // Destroying the session releases held input and stops capture right away, with nothing
        // left to wait on.
        f.session.reset();
        // The program may be ending: whatever the phone held is let go.
        QVERIFY(!f.controller->holdsInput());
        QCOMPARE(f.captureCalls, QStringList{"stop"});
        // The ports are free again once the phone's end is gone too.
        f.phone.reset();
        // Retried until it succeeds, since the port frees only after both ends have closed.
        QTRY_VERIFY([&] {
            QTcpServer again;
            return again.listen(QHostAddress::LocalHost, f.controlPort);
        }());
    }

    void shutDownStopsWithoutWaiting()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        f.session->capture();
        f.session->shutDown();
        // The stop call is made during shutDown, before it returns; the server reaches stopped
        // later.
        QCOMPARE(f.captureCalls, QStringList{"stop"});
        QVERIFY(f.stateIs(ServerState::stopped));
    }

    void cursorSwitchSavesTheSetting()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        int changes = 0;
        QObject::connect(f.session.get(), &DesktopSessionApi::settingsChanged, [&] { ++changes; });
        f.session->setUseCustomCursor(false);
        // Each change emits exactly one settingsChanged.
        QCOMPARE(changes, 1);
        QCOMPARE(f.session->settings()->useCustomCursor, false);
        QCOMPARE(f.prefs.value(ServerSettings::keyUseCustomCursor), QVariant(false));
        f.session->setUseCustomCursor(true);
        QCOMPARE(f.prefs.value(ServerSettings::keyUseCustomCursor), QVariant(true));
    }

    void startAtLoginFollowsTheSystemAtStart_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("registered");
        // Each row gives what was stored and whether the system entry exists; the system wins at
        // start-up.
        QTest::newRow("removed outside the app") << true << false;
        QTest::newRow("registered outside the app") << false << true;
        QTest::newRow("in agreement") << true << true;
    }
    void startAtLoginFollowsTheSystemAtStart()
    {
        QFETCH(bool, stored);
        QFETCH(bool, registered);
        SessionFixture f;
        f.prefs.setValue(ServerSettings::keyStartAtLogin, stored);
        if (registered)
            QCOMPARE(QCoro::waitFor(AutoStartService::enable(f.autoStart.get())), QString());
        QVERIFY(f.startUp());
        // The loaded setting and the stored value both take the system's answer.
        QCOMPARE(f.session->settings()->startAtLogin, registered);
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(registered));
    }

    void aFailedSaveOfTheStartAtLoginStateSaysSo()
    {
        LogCapture log;
        SessionFixture f;
        // Every preference write fails from here on.
        f.prefs.setFailing(true);
        QVERIFY(f.startUp());
        // The system's answer is still taken; only writing it down failed.
        QVERIFY(!f.session->settings()->startAtLogin);
        // The failed save is logged once, and no read failure is logged.
        QCOMPARE(log.count("Failed to save the start-at-login state: "), 1);
        QVERIFY(!log.contains("Failed to read"));
    }

    void startAtLoginSwitch()
    {
        SessionFixture f;
        QVERIFY(f.startUp());
        // A second request while the first runs does nothing.
        auto first = f.session->setStartAtLogin(true);
        auto second = f.session->setStartAtLogin(true);
        // Both requests resolve with no error, yet the backend registers only once.
        QCOMPARE(QCoro::waitFor(std::move(first)), QString());
        QCOMPARE(QCoro::waitFor(std::move(second)), QString());
        QVERIFY(f.session->settings()->startAtLogin);
        QCOMPARE(f.autoStart->registrations, 1);
        QVERIFY(QFile::exists(f.autoStart->entryPath()));
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(true));

        QCOMPARE(QCoro::waitFor(f.session->setStartAtLogin(false)), QString());
        QVERIFY(!QFile::exists(f.autoStart->entryPath()));
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(false));

        // The same preferences and system entry, the next time the app starts.
        QCOMPARE(QCoro::waitFor(f.session->setStartAtLogin(true)), QString());
        f.session.reset();
        // The entry is deleted while no session exists, so the stored true no longer matches the
        // system.
        QFile::remove(f.autoStart->entryPath()); // removed by the user while the app was gone
        QVERIFY(f.startUp());
        QVERIFY(!f.session->settings()->startAtLogin);
        // The new session takes the system's answer and writes false back.
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(false));
    }

    void startAtLoginFailureKeepsTheSetting()
    {
        LogCapture log;
        SessionFixture f;
        // A file where the autostart folder should be: registering fails.
        QFile blocker(f.dir.path() + "/autostart");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(f.startUp());
        const int writes = f.prefs.writeCount();
        const QString error = QCoro::waitFor(f.session->setStartAtLogin(true));
        QVERIFY(!error.isEmpty());
        QVERIFY(log.contains("Could not update startup setting: " + error));
        QVERIFY(!f.session->settings()->startAtLogin);
        // On failure nothing is written to the store, and the setting stays off.
        QCOMPARE(f.prefs.writeCount(), writes);
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(false));
    }
};

QTEST_MAIN(TstDesktopSession)
#include "tst_desktop_session.moc"
