// The Wayland backend against a fake RemoteDesktop portal on a private
// session bus: the fake records every call with its arguments, answers the
// Request/Response handshake the way xdg-desktop-portal does, and can refuse,
// hold back its answer, close the session or leave the bus.
#include "fake_clock.h"
#include "log_capture.h"
#include "platform/preferences_store.h"
#include "ui/desktop/remote_control_bar.h"
#include "platform/injection/backend_selection.h"
#include "platform/injection/portal_injector.h"
#include "platform/injection/remote_control_access.h"
#include "desktop/mouse_controller.h"
#include "test_helpers.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

// The fake is registered at this path with SubPath, so request and session objects below it also
// reach handleMessage.
const QString desktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString rdInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

// Turns a unique bus name into the form used in request and session paths: the leading ':' is
// removed and dots become underscores, so ":1.42" becomes "1_42".
QString senderPart(const QString &uniqueName)
{
    QString s = uniqueName;
    return s.remove(0, 1).replace(u'.', u'_');
}

// Renders one argument for the call log. Object paths become "o" and nested D-Bus values such as
// option maps become "{}". Doubles go through QString::number, so 10.0 reads "10". Everything else
// uses its QVariant text, which gives keysyms and button states as integers.
QString argText(const QVariant &v)
{
    if (v.userType() == qMetaTypeId<QDBusObjectPath>())
        return QStringLiteral("o");
    if (v.userType() == qMetaTypeId<QDBusArgument>())
        return QStringLiteral("{}");
    if (v.userType() == QMetaType::Double)
        return QString::number(v.toDouble());
    return v.toString();
}

class FakePortal : public QDBusVirtualObject {
    Q_OBJECT
public:
    // grant answers Start with 0 and refuse with 1. hold keeps the request path in heldStart until
    // releaseStart answers it.
    enum class Answer { grant, refuse, hold };

    explicit FakePortal(QDBusConnection bus) : m_bus(bus) {}

    Answer startAnswer = Answer::grant;
    // Each granted Start returns this restore_token; changing it lets a test tell the first
    // session's token from the next one's.
    QString tokenToGive = QStringLiteral("tok-1");
    // Method names with their plain arguments, in arrival order; the
    // handshake calls by name only, Response signals as "> Response N".
    QStringList calls;
    // Holds the options of the last SelectDevices, so tests can check types, persist_mode and
    // restore_token.
    QVariantMap selectOptions;
    QString session;
    QStringList problems; // a Notify on another session or with options
    QString heldStart;    // a held Start's request path

    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        // Possibly called on the bus thread: all work happens in ours.
        QMetaObject::invokeMethod(this, [this, message] { handle(message); }, Qt::QueuedConnection);
        // Returning true claims the message at once; the reply is sent later, from handle on the
        // test thread.
        return true;
    }

    // Emits Request.Response on the given request path with the code and results, then records ">
    // Response N" after sending.
    void respond(const QString &path, uint code, const QVariantMap &results = {})
    {
        QDBusMessage signal =
            QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        signal.setArguments({code, results});
        m_bus.send(signal);
        calls << QStringLiteral("> Response %1").arg(code);
    }
    // Answers a held Start with the given code and the same results a direct answer carries.
    // heldStart is cleared so that tests waiting on it see the answer.
    void releaseStart(uint code)
    {
        respond(heldStart, code, startResults());
        heldStart.clear();
    }
    // Emits Session.Closed on the current session path; this is how the desktop side ends a
    // session in desktopEndingTheSessionStopsInput.
    void closeSession()
    {
        m_bus.send(QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"),
                                              QStringLiteral("Closed")));
    }
    // filter matches anywhere in the string, so every Notify line is kept and every handshake line
    // is left out.
    QStringList notifyCalls() const { return calls.filter(QStringLiteral("Notify")); }

private:
    QVariantMap startResults() const
    {
        // devices 3u matches the types requested in SelectDevices.
        return {{QStringLiteral("devices"), 3u}, {QStringLiteral("restore_token"), tokenToGive}};
    }

    void handle(const QDBusMessage &message)
    {
        const QString method = message.member();
        const QList<QVariant> args = message.arguments();
        // Session methods such as Close are logged with "session" in place of the path when they
        // target the current session, and they are always answered with an empty reply.
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session")) {
            calls << method + u' ' + (message.path() == session ? QStringLiteral("session") : message.path());
            m_bus.send(message.createReply());
            return;
        }
        // Any other interface gets UnknownMethod, so an unexpected call fails on the caller's side
        // instead of waiting for an answer.
        if (message.interface() != rdInterface) {
            m_bus.send(message.createErrorReply(QDBusError::UnknownMethod, method));
            return;
        }
        if (method.startsWith(QLatin1String("Notify"))) {
            QStringList words{method};
            // Arguments 0 and 1 are the session handle and the options map. Only the arguments
            // after them are logged; those two are checked instead, and a mismatch lands in
            // problems.
            for (int i = 2; i < args.size(); ++i)
                words << argText(args.at(i));
            calls << words.join(u' ');
            if (args.value(0).value<QDBusObjectPath>().path() != session)
                problems << method + QStringLiteral(" on another session");
            if (!qdbus_cast<QVariantMap>(args.value(1)).isEmpty())
                problems << method + QStringLiteral(" with options");
            // Notify calls may be sent without asking for a reply, so one is sent only when
            // required.
            if (message.isReplyRequired())
                m_bus.send(message.createReply());
            return;
        }
        // For the handshake methods, the options map is the last argument. Its handle_token,
        // combined with the caller's name, gives the request path, which a client can work out
        // before calling.
        const QVariantMap options = qdbus_cast<QVariantMap>(args.value(args.size() - 1));
        const QString requestPath = desktopPath + QStringLiteral("/request/") + senderPart(message.service())
                                    + u'/' + options.value(QStringLiteral("handle_token")).toString();
        // The reply with the request path goes out first and the Response follows at once, so a
        // client must already be listening on that path to see the answer.
        m_bus.send(message.createReply(QVariant::fromValue(QDBusObjectPath(requestPath))));
        calls << method;
        if (method == QLatin1String("CreateSession")) {
            // The session path is built from session_handle_token in the same way and returned as
            // session_handle in the Response.
            session = desktopPath + QStringLiteral("/session/") + senderPart(message.service()) + u'/'
                      + options.value(QStringLiteral("session_handle_token")).toString();
            respond(requestPath, 0, {{QStringLiteral("session_handle"), session}});
        } else if (method == QLatin1String("SelectDevices")) {
            if (args.value(0).value<QDBusObjectPath>().path() != session)
                problems << QStringLiteral("SelectDevices on another session");
            selectOptions = options;
            respond(requestPath, 0);
        } else if (method == QLatin1String("Start")) {
            // hold answers nothing, leaving the client waiting until releaseStart.
            if (startAnswer == Answer::hold)
                heldStart = requestPath;
            else
                respond(requestPath, startAnswer == Answer::grant ? 0 : 1, startResults());
        }
    }

    QDBusConnection m_bus;
};

// One injector under a real MouseController, with its own access state and
// preferences.
struct Rig {
    // access and clock are declared before controller, so they are destroyed after it and stay
    // valid while the controller and its injector exist.
    explicit Rig(PreferencesStore *prefs)
    {
        PortalInjector::Options options;
        options.preferences = prefs;
        options.access = &access;
        auto owned = std::make_unique<PortalInjector>(options);
        // The raw pointer is taken before ownership moves into the controller.
        injector = owned.get();
        controller = std::make_unique<MouseController>(std::move(owned), &clock);
    }
    void send(const MouseEvent &e)
    {
        controller->dispatch(e);
        clock.advance(20); // past the scroll guard
    }

    // The scroll guard runs on this fake clock, but D-Bus traffic does not, so the tests wait for
    // bus results with QTRY.
    FakeClock clock;
    RemoteControlAccess access;
    PortalInjector *injector = nullptr;
    std::unique_ptr<MouseController> controller;
};

using State = RemoteControlAccess::State;

} // namespace

// Registers InjectionBackend so that backendChoice can use it as a data column with QFETCH.
Q_DECLARE_METATYPE(tw::InjectionBackend)

namespace {

} // namespace

class TstPortalInjector : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_busDir;
    QProcess m_daemon;
    // A separately named connection gives the fake its own unique name, apart from the session bus
    // connection the code under test uses. senderPart builds paths from the caller's name.
    std::unique_ptr<QDBusConnection> m_fakeBus;
    FakePortal *m_fake = nullptr;
    MemoryPreferencesStore m_prefs;

    // Claims the portal's well-known name on the fake's connection; tests call it again to put the
    // portal back after dropping the name.
    bool registerFake()
    {
        return m_fakeBus->registerService(PortalInjector::portalService);
    }

private slots:
    void initTestCase()
    {
        requireProgram(QStringLiteral("dbus-daemon"));
        // A session bus of its own, without the system's service folders: a
        // real portal installed here must not be started in place of the fake.
        QVERIFY(m_busDir.isValid());
        QFile config(m_busDir.filePath(QStringLiteral("session.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type>"
                     "<listen>unix:dir=" + m_busDir.path().toUtf8() + "</listen>"
                     "<auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        config.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address")});
        QVERIFY(m_daemon.waitForStarted(5000));
        QByteArray address;
        // Reads the address until a newline arrives, or until a read waits 10 s with nothing, then
        // trims it.
        while (!address.contains('\n') && m_daemon.waitForReadyRead(10000))
            address += m_daemon.readAllStandardOutput();
        address = address.trimmed();
        QVERIFY2(!address.isEmpty(), "dbus-daemon printed no address");
        // The code under test uses the ordinary session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        // The variable must be set before the first sessionBus() call, because Qt keeps the
        // connection opened by that call for the whole process.
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        m_fakeBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("fake-portal")));
        QVERIFY(m_fakeBus->isConnected());
    }

    void init()
    {
        m_fake = new FakePortal(*m_fakeBus);
        // The object is registered before the name is claimed, so no call can arrive with nothing
        // to handle it.
        QVERIFY(m_fakeBus->registerVirtualObject(desktopPath, m_fake, QDBusConnection::SubPath));
        QVERIFY(registerFake());
        // An empty store means the first session of every test asks with no restore token.
        m_prefs = MemoryPreferencesStore();
    }

    void cleanup()
    {
        m_fakeBus->unregisterService(PortalInjector::portalService);
        m_fakeBus->unregisterObject(desktopPath, QDBusConnection::UnregisterTree);
        // The name and objects go first, then the fake is deleted; queued handle calls whose
        // context is the fake are dropped with it.
        delete m_fake;
        m_fake = nullptr;
    }

    void cleanupTestCase()
    {
        m_fakeBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
        // The fake's connection is closed before the daemon is killed, so it does not outlive its
        // bus.
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }

    void backendChoice_data()
    {
        QTest::addColumn<QString>("sessionType");
        QTest::addColumn<QString>("waylandDisplay");
        QTest::addColumn<bool>("xUsable");
        QTest::addColumn<InjectionBackend>("expected");
        // X11 is chosen unless the session type is wayland, or a Wayland display is set and X
        // cannot be used; a tty with nothing falls back to xtest.
        QTest::newRow("x11 session") << QStringLiteral("x11") << QStringLiteral("") << true << InjectionBackend::xtest;
        QTest::newRow("wayland session with XWayland") << QStringLiteral("wayland") << QStringLiteral("wayland-0") << true << InjectionBackend::portal;
        QTest::newRow("wayland session type alone") << QStringLiteral("wayland") << QStringLiteral("") << false << InjectionBackend::portal;
        QTest::newRow("Wayland display, no X") << QStringLiteral("") << QStringLiteral("wayland-0") << false << InjectionBackend::portal;
        QTest::newRow("Wayland display and usable X") << QStringLiteral("") << QStringLiteral("wayland-0") << true << InjectionBackend::xtest;
        QTest::newRow("tty, nothing") << QStringLiteral("tty") << QStringLiteral("") << false << InjectionBackend::xtest;
    }
    void backendChoice()
    {
        QFETCH(QString, sessionType);
        QFETCH(QString, waylandDisplay);
        QFETCH(bool, xUsable);
        QFETCH(InjectionBackend, expected);
        int probes = 0;
        const auto chosen = chooseLinuxBackend(sessionType, waylandDisplay, [&] {
            ++probes;
            return xUsable;
        });
        QCOMPARE(chosen, expected);
        // The X display is only tried when the answer depends on it.
        QCOMPARE(probes, sessionType == QLatin1String("wayland") || waylandDisplay.isEmpty() ? 0 : 1);
    }

    void phoneSessionBecomesExactlyTheseCalls()
    {
        LogCapture log;
        Rig rig(&m_prefs);
        QVERIFY(rig.controller->initialized());
        QTRY_COMPARE_WITH_TIMEOUT(rig.access.state(), State::granted, 10000);
        // Start is granted at once, so the three handshakes appear in order with nothing between
        // them.
        QCOMPARE(m_fake->calls, (QStringList{"CreateSession", "> Response 0", "SelectDevices", "> Response 0",
                                             "Start", "> Response 0"}));
        // The first session sends no restore_token because the store is empty, and the token
        // granted by Start is stored.
        QCOMPARE(m_fake->selectOptions.value("types").toUInt(), 3u);
        QCOMPARE(m_fake->selectOptions.value("persist_mode").toUInt(), 2u);
        QVERIFY(!m_fake->selectOptions.contains("restore_token"));
        QCOMPARE(m_prefs.value(PortalInjector::restoreTokenKey).toString(), QStringLiteral("tok-1"));
        QCOMPARE(rig.injector->sessionHandle(), m_fake->session);
        QVERIFY(log.contains("[TW-MOUSE] Wayland RemoteDesktop portal initialized ✓"));
        QVERIFY(log.contains("[TW-MOUSE] Portal: remote control allowed"));

        rig.send(MouseEvent::move(10, 5));
        rig.send(MouseEvent::move(0.5, 0.25));         // below a whole point: nothing yet
        rig.send(MouseEvent::move(0.75, -0.5));        // the remainders add up to (1, 0)
        rig.send(MouseEvent::click("left"));
        rig.send(MouseEvent::buttonDown("left"));      // drag
        rig.send(MouseEvent::move(-3, 4));             // with the remainders (0.25, -0.25): (-2, 3)
        rig.send(MouseEvent::buttonUp("left"));
        rig.send(MouseEvent::click("right"));
        rig.send(MouseEvent::click("middle"));
        rig.send(MouseEvent::scroll(0, 204));            // finger down: content scrolls down, 68 units a click
        rig.send(MouseEvent::scroll(-136, 0));
        rig.send(MouseEvent::keyPress("a", {"ctrl", "shift"}));
        rig.send(MouseEvent::keyDown("shift"));
        rig.send(MouseEvent::keyUp("shift"));
        rig.send(MouseEvent::keyPress("é"));      // no table entry: typed as text
        rig.send(MouseEvent::keyPress("mediaplay"));
        rig.send(MouseEvent::keyPress("enter"));  // sentinel

        // Scroll counts reach the portal with the sign as posted, vertical on axis 0 and
        // horizontal on axis 1: 204 / 68 is 3 and -136 / 68 is -2. The modifiers of a k press wrap
        // the key and are released in reverse order.
        const QStringList expected{
            "NotifyPointerMotion 10 5",
            "NotifyPointerMotion 1 0",
            "NotifyPointerButton 272 1", "NotifyPointerButton 272 0",
            "NotifyPointerButton 272 1",
            "NotifyPointerMotion -2 3",
            "NotifyPointerButton 272 0",
            "NotifyPointerButton 273 1", "NotifyPointerButton 273 0",
            "NotifyPointerButton 274 1", "NotifyPointerButton 274 0", // BTN_MIDDLE
            "NotifyPointerAxisDiscrete 0 3",
            "NotifyPointerAxisDiscrete 1 -2",
            "NotifyKeyboardKeysym 65507 1", "NotifyKeyboardKeysym 65505 1", // Control_L, Shift_L
            "NotifyKeyboardKeysym 97 1", "NotifyKeyboardKeysym 97 0",
            "NotifyKeyboardKeysym 65505 0", "NotifyKeyboardKeysym 65507 0",
            "NotifyKeyboardKeysym 65505 1", "NotifyKeyboardKeysym 65505 0",
            "NotifyKeyboardKeysym 233 1", "NotifyKeyboardKeysym 233 0",
            "NotifyKeyboardKeysym 269025044 1", "NotifyKeyboardKeysym 269025044 0", // XF86AudioPlay
            "NotifyKeyboardKeysym 65293 1", "NotifyKeyboardKeysym 65293 0",
        };
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->notifyCalls().size(), expected.size(), 10000);
        QCOMPARE(m_fake->notifyCalls(), expected);
        QVERIFY2(m_fake->problems.isEmpty(), qPrintable(m_fake->problems.join("; ")));

        // The next start hands the token back, so the desktop need not ask.
        m_fake->calls.clear();
        m_fake->tokenToGive = QStringLiteral("tok-2");
        // askAgain closes the old session before creating the next. The stored tok-1 is sent with
        // the new request, and the granted tok-2 replaces it.
        rig.access.askAgain();
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->calls.value(0), QStringLiteral("Close session"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(rig.access.state(), State::granted, 10000);
        QCOMPARE(m_fake->selectOptions.value("restore_token").toString(), QStringLiteral("tok-1"));
        QCOMPARE(m_prefs.value(PortalInjector::restoreTokenKey).toString(), QStringLiteral("tok-2"));
    }

    void inputWaitsForTheDesktopsAnswer()
    {
        m_fake->startAnswer = FakePortal::Answer::hold;
        Rig rig(&m_prefs);
        RemoteControlBar bar(&rig.access);
        bar.resize(520, 60);
        QTRY_VERIFY_WITH_TIMEOUT(!m_fake->heldStart.isEmpty(), 10000);
        // The held Start keeps access waiting, and the bar shows the prompt with no ask-again
        // button.
        QCOMPARE(rig.access.state(), State::waiting);
        QCOMPARE(bar.text(), QStringLiteral("Allow remote control in the dialog your desktop shows"));
        QVERIFY(bar.askAgainButton()->isHidden());
        // Screenshots are saved only when TW_SHOT_DIR is set.
        if (!qEnvironmentVariableIsEmpty("TW_SHOT_DIR"))
            bar.grab().save(qEnvironmentVariable("TW_SHOT_DIR") + "/remote_control_waiting.png");

        rig.send(MouseEvent::move(4, 0));
        rig.send(MouseEvent::move(6, 2));   // held-back moves add up
        rig.send(MouseEvent::click("left"));
        rig.send(MouseEvent::move(1, 1));
        // Four events are counted while waiting, the two moves separately, yet they reach the
        // portal as one motion of 10,2.
        QCOMPARE(rig.injector->heldBackCount(), 4);

        m_fake->releaseStart(0);
        QTRY_COMPARE_WITH_TIMEOUT(rig.access.state(), State::granted, 10000);
        QVERIFY(bar.text().isEmpty());
        const QStringList expected{"NotifyPointerMotion 10 2", "NotifyPointerButton 272 1",
                                   "NotifyPointerButton 272 0", "NotifyPointerMotion 1 1"};
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->notifyCalls().size(), expected.size(), 10000);
        QCOMPARE(m_fake->notifyCalls(), expected);
        // Nothing reached the portal before it said yes.
        QCOMPARE(m_fake->calls.indexOf("> Response 0", m_fake->calls.indexOf("Start")) + 1,
                 m_fake->calls.indexOf(expected.first()));
    }

    void heldBackInputIsBounded()
    {
        m_fake->startAnswer = FakePortal::Answer::hold;
        PortalInjector::Options options;
        RemoteControlAccess access;
        options.access = &access;
        options.preferences = &m_prefs;
        // A limit of 4 with the injector used directly, without a controller, shows exactly which
        // events are kept.
        options.maxHeldBack = 4;
        PortalInjector injector(options);
        QVERIFY(injector.open(nullptr));
        QTRY_VERIFY_WITH_TIMEOUT(!m_fake->heldStart.isEmpty(), 10000);

        injector.button(PointerButton::left, true, 0, 0);   // 1
        injector.button(PointerButton::left, false, 0, 0);  // 2
        injector.key(0, true, 0);                            // 3: "a" down
        injector.moveTo(5, 5);                               // 4
        injector.button(PointerButton::right, true, 5, 5);  // full: dropped
        injector.key(0, false, 0);                           // release of a kept press
        injector.button(PointerButton::right, false, 5, 5); // release of a dropped press
        injector.moveTo(6, 6);                               // full: dropped
        // Five are held: the four before the limit plus the release of the kept "a" press, which
        // is held even when full. The right press, its release and the move to 6,6 are dropped.
        QCOMPARE(injector.heldBackCount(), 5);

        m_fake->releaseStart(0);
        const QStringList expected{"NotifyPointerButton 272 1", "NotifyPointerButton 272 0",
                                   "NotifyKeyboardKeysym 97 1", "NotifyPointerMotion 5 5",
                                   "NotifyKeyboardKeysym 97 0"};
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->notifyCalls().size(), expected.size(), 10000);
        injector.moveTo(7, 8); // sentinel; the dropped move to (6, 6) stays dropped
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->notifyCalls().size(), expected.size() + 1, 10000);
        // The sentinel moves by 1,2, from the dropped 6,6 to 7,8, so the dropped move still sets
        // the position that later motion is measured from.
        QCOMPARE(m_fake->notifyCalls(), expected + QStringList{"NotifyPointerMotion 1 2"});
    }

    void refusalIsShownAndCanBeAskedAgain()
    {
        LogCapture log;
        m_fake->startAnswer = FakePortal::Answer::hold;
        Rig rig(&m_prefs);
        RemoteControlBar bar(&rig.access);
        bar.resize(520, 80);
        QTRY_VERIFY_WITH_TIMEOUT(!m_fake->heldStart.isEmpty(), 10000);
        rig.send(MouseEvent::click("left")); // held, then dropped with the refusal
        m_fake->releaseStart(1);
        QTRY_COMPARE_WITH_TIMEOUT(rig.access.state(), State::refused, 10000);
        // The click counts as two held events, down and up, and both are dropped when Start
        // answers 1; no token is stored.
        QVERIFY(log.contains("[TW-MOUSE] Portal: remote control was not allowed (2 held-back events dropped)"));
        QCOMPARE(bar.text(), RemoteControlBar::refusedText);
        QVERIFY(!bar.askAgainButton()->isHidden());
        QVERIFY(m_prefs.value(PortalInjector::restoreTokenKey).isNull());
        if (!qEnvironmentVariableIsEmpty("TW_SHOT_DIR"))
            bar.grab().save(qEnvironmentVariable("TW_SHOT_DIR") + "/remote_control_refused.png");
        rig.send(MouseEvent::move(50, 50)); // refused: ignored, not held

        m_fake->calls.clear();
        m_fake->startAnswer = FakePortal::Answer::grant;
        QTest::mouseClick(bar.askAgainButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.access.state(), State::granted, 10000);
        // Either start is accepted: the new attempt may begin with a Close of the refused session
        // or directly with CreateSession.
        QVERIFY(m_fake->calls.startsWith("Close session") || m_fake->calls.startsWith("CreateSession"));
        rig.send(MouseEvent::move(2, 3)); // sentinel
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->notifyCalls(), QStringList{"NotifyPointerMotion 2 3"}, 10000);
    }

    void desktopEndingTheSessionStopsInput_data()
    {
        QTest::addColumn<bool>("portalLeaves");
        QTest::newRow("portal leaves the bus") << true;
        QTest::newRow("session closed by the desktop") << false;
    }
    void desktopEndingTheSessionStopsInput()
    {
        QFETCH(bool, portalLeaves);
        LogCapture log;
        Rig rig(&m_prefs);
        RemoteControlBar bar(&rig.access);
        QTRY_COMPARE_WITH_TIMEOUT(rig.access.state(), State::granted, 10000);
        rig.send(MouseEvent::move(1, 1));
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->notifyCalls().size(), 1, 10000);

        // Dropping the well-known name makes the portal leave the bus; closeSession instead sends
        // Session.Closed on the live session.
        if (portalLeaves)
            QVERIFY(m_fakeBus->unregisterService(PortalInjector::portalService));
        else
            m_fake->closeSession();
        QTRY_COMPARE_WITH_TIMEOUT(rig.access.state(), State::failed, 10000);
        const QString reason = portalLeaves ? QStringLiteral("the desktop portal went away")
                                            : QStringLiteral("the desktop ended remote control");
        QCOMPARE(rig.access.reason(), reason);
        QVERIFY(log.contains("[TW-MOUSE] Portal: " + reason));
        QCOMPARE(bar.text(), RemoteControlBar::failedText + reason);
        QVERIFY(!bar.askAgainButton()->isHidden());
        // After failure, moves and clicks are ignored rather than held, so they cannot reach the
        // new session.
        rig.send(MouseEvent::move(9, 9));  // nowhere to go: ignored
        rig.send(MouseEvent::click("left"));

        // Back on the bus, asking again starts a new session.
        if (portalLeaves)
            QVERIFY(registerFake());
        m_fake->calls.clear();
        QTest::mouseClick(bar.askAgainButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(rig.access.state(), State::granted, 10000);
        rig.send(MouseEvent::move(2, 2)); // sentinel; moves are relative to the last posted one
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->notifyCalls().size(), 1, 10000);
        QCOMPARE(m_fake->notifyCalls().first(), QStringLiteral("NotifyPointerMotion 2 2"));
        // The old session was the desktop's to end: no Close for it.
        QVERIFY2(m_fake->calls.filter("Close").isEmpty(), qPrintable(m_fake->calls.join("; ")));
    }

    void noPortalOnTheBus()
    {
        QVERIFY(m_fakeBus->unregisterService(PortalInjector::portalService));
        LogCapture log;
        Rig rig(&m_prefs);
        // With no portal name on the bus, the controller stays uninitialized, and access stays
        // notNeeded because there is nothing to ask.
        QVERIFY(!rig.controller->initialized());
        QVERIFY(log.contains("[TW-MOUSE] Wayland init failed: no desktop portal (org.freedesktop.portal.Desktop) "
                             "on the session bus"));
        QCOMPARE(rig.access.state(), State::notNeeded);
    }
};

// RemoteControlBar is a widget, so this test needs the full application main rather than the
// GUI-less one.
QTEST_MAIN(TstPortalInjector)
#include "tst_portal_injector.moc"
