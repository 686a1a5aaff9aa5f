// The phone's connection screen against a small version-2 desktop and the
// real discovery responder on loopback (ephemeral ports), with the real
// trackpad page on top.
#include "fake_clock.h"
#include "loopback_desktop.h"
#include "phone/paired_desktops.h"
#include "platform/preferences_store.h"
#include "protocol/discovery.h"
#include "ui/phone/connection_cards.h"
#include "ui/phone/connection_screen.h"
#include "ui/phone/trackpad_screen.h"
#include "ui/phone/trackpad_surface.h"
#include "desktop/discovery_service.h"
#include "phone/sound_control.h"
#include "test_helpers.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/snack_bar.h"
#include "ui/widgets/switch_tile.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPointingDevice>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSlider>
#include <QToolButton>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

// The desktop side: a version-2 control server with its event port, and the
// discovery responder, on free ports.
struct Desk {
    // Three unused ports: control, events and discovery. When the desktop starts, the events entry
    // is replaced, because its UDP socket binds to whatever port the system picks. Without a
    // start, all three stay as freePorts gave them, so the phone connects to ports where nothing
    // answers.
    QList<quint16> ports = freePorts(3); // control, events, discovery (when nothing is started)
    std::unique_ptr<LoopbackDesktop> server;
    std::unique_ptr<DiscoveryService> responder;

    // With start false, server and responder stay null. Only phoneIdentity() copes with that;
    // events() and any use of server expect a running desktop.
    explicit Desk(bool start = true)
    {
        if (!start)
            return;
        server = std::make_unique<LoopbackDesktop>(QStringLiteral("studio-pc"), ports[0]);
        // The desktop's event socket is bound to port 0, so the phone must be told the port it
        // actually got.
        ports[1] = server->eventPort();
        responder = std::make_unique<DiscoveryService>(ports[2]);
        // The callback handed to start always returns true.
        responder->start([] { return true; });
    }
    // The input events the desktop opened, in order.
    QList<MouseEvent> events() const
    {
        // Reads the desktop's opened packets as they stand, without consuming them. Packets that
        // do not decode as a MouseEvent are skipped.
        QList<MouseEvent> out;
        for (const QString &p : server->packets)
            if (const auto e = MouseEvent::decode(p.toUtf8()))
                out.append(*e);
        return out;
    }
    // The key the phone holds (the desktop's own when it runs, else any).
    const Identity *phoneIdentity() const
    {
        // Static, so it is generated once and shared by every Desk without a server. Those tests
        // all hand the phone the same key.
        static const Identity spare = Identity::generate(QStringLiteral("phone"));
        return server ? &server->phoneIdentity : &spare;
    }
};

// The phone: a navigator holding the connection screen, settings in memory.
struct Phone {
    // Declared first, so it is destroyed last, after the navigator and anything the screen left in
    // it.
    MemoryPreferencesStore prefs;
    Navigator nav;
    ClientSettingsScreen *screen = nullptr;

    // seed: what the store holds before the screen loads it.
    explicit Phone(const Desk &desk, const QVariantMap &seed = {}, QList<QHostAddress> interfaces = {})
    {
        // The store is filled before the screen is built, so the screen's first load already sees
        // the seed.
        for (auto it = seed.begin(); it != seed.end(); ++it)
            prefs.setValue(it.key(), it.value());
        ClientSettingsScreen::Dependencies deps;
        deps.preferences = &prefs;
        // For a Desk that was not started, the events entry is an unused port from freePorts.
        deps.connection.controlPort = desk.ports[0];
        deps.connection.eventPort = desk.ports[1];
        deps.connection.identity = desk.phoneIdentity();
        deps.connection.deviceName = QStringLiteral("test-phone");
        deps.discovery.probePort = desk.ports[2];
        // Discovery sees exactly the given interface list, or none when it is empty. The error
        // out-parameter is never written and the optional is always engaged.
        deps.discovery.interfaceAddresses = [interfaces](QString *) {
            return std::optional<QList<QHostAddress>>(interfaces);
        };
        // Nothing leaves the machine: the last broadcast target is loopback.
        deps.discovery.limitedBroadcast = QStringLiteral("127.0.0.1");
        // Every service the screen builds reads these deps, so they point at this Phone's store
        // and the Desk's ports.
        screen = new ClientSettingsScreen(deps);
        nav.resize(412, 915);
        nav.push(screen);
        nav.show();
    }
    ~Phone()
    {
        // The screen and its services go before the store they read.
        while (nav.depth() > 1)
            nav.pop();
        // At depth 1 the current page is the settings screen pushed in the constructor.
        delete nav.current();
    }

    template <typename T>
    T *find(const QString &name) const { return screen->findChild<T *>(name); }
    // No null check: a label missing under that object name ends the test with a null dereference.
    QString text(const QString &name) const { return find<QLabel>(name)->text(); }
    QList<ServerTile *> tiles() const { return find<ServerGrid>(QStringLiteral("serverGrid"))->tiles(); }
    // Null unless the top page is a TrackpadScreen, so tests use it as "the trackpad is showing".
    TrackpadScreen *trackpad() const { return qobject_cast<TrackpadScreen *>(nav.current()); }
    QList<SavedIPTile *> savedTiles() const
    {
        // Hidden tiles are left out, and the rest are sorted by their y position, so index 0 is
        // the topmost tile on screen.
        QList<SavedIPTile *> out;
        for (SavedIPTile *t : screen->findChildren<SavedIPTile *>())
            if (t->isVisible())
                out.append(t);
        std::sort(out.begin(), out.end(), [](auto *a, auto *b) { return a->y() < b->y(); });
        return out;
    }
    ConnectionState state() const { return screen->connection().state(); }
    // A click where the user would make it: scrolled into view first.
    void tap(QWidget *w) const
    {
        // Without scrolling, the widget may sit outside the scroll area's viewport where a user
        // could not reach it.
        find<QScrollArea>(QStringLiteral("connectionScroll"))->ensureWidgetVisible(w);
        QTest::mouseClick(w, Qt::LeftButton);
    }
};

// A SoundControl with empty handlers, installed for the whole run by initTestCase and removed
// again by cleanupTestCase.
struct NoSound : SoundControl {
    void onConnected(const QString &, const QByteArray &) override {}
    void onDisconnected() override {}
};

} // namespace

class TestConnectionScreen : public QObject {
    Q_OBJECT

    NoSound sound;

    // Taps the desktop's tile in Nearby Devices and waits for the trackpad.
    void connectThroughTile(Phone &phone, Desk &desk)
    {
        // Discovery needs time to find the responder. Exactly one tile is expected, since only
        // this Desk answers on loopback.
        QTRY_COMPARE_WITH_TIMEOUT(phone.tiles().size(), 1, 10000);
        QCOMPARE(phone.tiles().first()->server().address, QStringLiteral("127.0.0.1"));
        QTest::mouseClick(phone.tiles().first(), Qt::LeftButton);
        // The phone being connected and the desktop having sent Ok are checked separately.
        // Decision defaults to allow, so the desktop answers as soon as the phone reveals its
        // nonce.
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::connected), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(desk.server->admitted(), 10000);
        // The trackpad page must be on top by the time both sides agree.
        QVERIFY(phone.trackpad());
    }

private slots:
    void initTestCase() { SoundControl::setInstance(&sound); }
    void cleanupTestCase() { SoundControl::setInstance(nullptr); }

    void oneConnectionOpensExactlyOneTrackpadPage()
    {
        Desk desk;
        Phone phone(desk);
        connectThroughTile(phone, desk);
        // Depth 2 means the connection screen plus exactly one trackpad page.
        QCOMPARE(phone.nav.depth(), 2);
        QWidget *page = phone.nav.current();
        QCOMPARE(phone.screen->trackpadPage(), page);
        QCOMPARE(phone.find<StatusChip>(QStringLiteral("statusChip"))->word(), QStringLiteral("Connected"));

        // The page drives the desktop: a one-finger drag arrives as motion.
        auto *surface = phone.trackpad()->surface();
        QPointingDevice *touch = QTest::createTouchDevice();
        QTest::touchEvent(surface, touch).press(0, QPoint(100, 300));
        QTest::touchEvent(surface, touch).move(0, QPoint(120, 300));
        QTest::touchEvent(surface, touch).move(0, QPoint(140, 310));
        QTest::touchEvent(surface, touch).release(0, QPoint(140, 310));
        // Every poll sums all move events received so far, starting again from zero, because
        // packets only grow. It stops once the x total reaches 100.
        double sumX = 0, sumY = 0;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     sumX = sumY = 0;
                                     for (const MouseEvent &e : desk.events())
                                         if (e.kind() == MouseEvent::Kind::move) {
                                             sumX += e.motion().dx;
                                             sumY += e.motion().dy;
                                         }
                                     return sumX >= 100;
                                 }()),
                                 10000);
        // 40 × 10 logical pixels at the default speed 2.5.
        QCOMPARE(sumX, 100.0);
        // Worked through: the finger moves from (100,300) to (140,310). That is 40 px in x and 10
        // px in y, which gives 40 × 2.5 = 100 and 10 × 2.5 = 25.
        QCOMPARE(sumY, 25.0);

        // Another "connected" notification, or the "Open Trackpad →" link,
        // leaves the one page in place.
        emit phone.screen->connection().changed();
        phone.find<QPushButton>(QStringLiteral("openTrackpad"))->click();
        QCOMPARE(phone.nav.depth(), 2);
        QCOMPARE(phone.nav.current(), page);
    }

    // The tools learn the desktop's system from what it said in discovery.
    void connectingKeepsTheDesktopsPlatform()
    {
        Desk desk;
        Phone phone(desk);
        // Before any connection the platform reads "unknown".
        QCOMPARE(phone.screen->connection().serverPlatform(), QStringLiteral("unknown"));
        connectThroughTile(phone, desk);
        QCOMPARE(phone.screen->connection().serverPlatform(), discovery::localPlatform());
        QVERIFY(phone.screen->connection().serverPlatform() != QStringLiteral("unknown"));
    }

    void leavingReturnsDisconnectedWithDiscoveryRestarted()
    {
        Desk desk;
        Phone phone(desk);
        connectThroughTile(phone, desk);
        // The generation number only grows. A larger value later shows that discovery was started
        // again.
        const quint64 generation = phone.screen->discovery().generation();

        // The system back runs the trackpad's leave sequence.
        QVERIFY(phone.nav.back());
        QTRY_COMPARE_WITH_TIMEOUT(phone.nav.depth(), 1, 10000);
        QCOMPARE(phone.nav.current(), phone.screen);
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::disconnected), 10000);
        QVERIFY(phone.screen->trackpadPage() == nullptr);
        QTRY_VERIFY(phone.screen->discovery().generation() > generation);
        // The desktop heard the goodbye and the connection ended.
        QTRY_COMPARE_WITH_TIMEOUT(desk.server->peer()->byes, 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!desk.server->admitted(), 10000);
        QCOMPARE(phone.find<StatusChip>(QStringLiteral("statusChip"))->word(), QStringLiteral("Offline"));
    }

    void lostConnectionClosesTheTrackpadAndOffersReconnect()
    {
        Desk desk;
        Phone phone(desk);
        connectThroughTile(phone, desk);
        QSignalSpy errors(phone.screen, &ClientSettingsScreen::errorShown);
        const quint64 generation = phone.screen->discovery().generation();

        // stop() remembers the port, closes every client and stops listening. The phone sees the
        // server end the connection.
        desk.server->stop();
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::error), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(phone.nav.depth(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(phone.screen->discovery().generation() > generation, 10000);
        // Exactly one message, with this exact text, for a connection the server dropped.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Server disconnected"));
        // No disconnect on the way out: the state stays "error" for the screen to show.
        QCOMPARE(int(phone.state()), int(ConnectionState::error));
        QTRY_VERIFY(phone.find<QWidget>(QStringLiteral("connectionLostRow"))->isVisible());
        QCOMPARE(phone.find<StatusChip>(QStringLiteral("statusChip"))->word(), QStringLiteral("Error"));

        // "Reconnect" goes back to the last address once the desktop is back.
        QVERIFY(desk.server->start());
        phone.find<QPushButton>(QStringLiteral("reconnectButton"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::connected), 10000);
        QTRY_VERIFY(phone.trackpad());
        QTRY_VERIFY(!phone.find<QWidget>(QStringLiteral("connectionLostRow"))->isVisible());
    }

    void failedConnectShowsItsMessageOnce()
    {
        // Only freePorts numbers: the connect below is refused.
        Desk desk(false); // nothing listens on its ports
        Phone phone(desk);
        QSignalSpy errors(phone.screen, &ClientSettingsScreen::errorShown);
        phone.find<QPushButton>(QStringLiteral("manualLink"))->click();
        QLineEdit *field = phone.screen->addressField();
        QVERIFY(field->isVisible());
        // Cleared first, because the field starts out holding an address.
        field->clear();
        QTest::keyClicks(field, QStringLiteral("127.0.0.1"));
        const quint64 generation = phone.screen->discovery().generation();
        phone.tap(phone.find<QPushButton>(QStringLiteral("connectButton")));

        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::error), 10000);
        // Discovery restarts 200 ms after the failure; by then the message
        // has been shown, and only once.
        QTRY_VERIFY_WITH_TIMEOUT(phone.screen->discovery().generation() > generation, 10000);
        QCOMPARE(errors.count(), 1);
        // Only the start of the message is fixed. The part after the dash varies, so the full text
        // is printed if the check fails.
        QVERIFY2(errors.first().first().toString().startsWith(QStringLiteral("Cannot reach 127.0.0.1 — ")),
                 qPrintable(errors.first().first().toString()));
        QCOMPARE(phone.screen->findChild<QWidget *>(QStringLiteral("snackBar"))->isVisible(), true);
        QCOMPARE(phone.nav.depth(), 1);
        // Never connected: not recent, not "Last connected", not "lost".
        QCOMPARE(phone.screen->settings().lastIp, QString());
        QCOMPARE(phone.screen->settings().savedIps, QStringList());
        QVERIFY(!phone.find<QWidget>(QStringLiteral("connectionLostRow"))->property("shown").toBool());
        QVERIFY(!phone.find<QWidget>(QStringLiteral("connectionLostRow"))->isVisible());
        QCOMPARE(phone.find<StatusChip>(QStringLiteral("statusChip"))->word(), QStringLiteral("Error"));
        // The error stays until the next attempt, which puts it away.
        QVERIFY(phone.screen->findChild<SnackBar *>()->isSticky());
        // The tap hides the bar at once, before the new attempt fails. The second failure then
        // shows it again.
        phone.tap(phone.find<QPushButton>(QStringLiteral("connectButton")));
        QVERIFY(!phone.screen->findChild<QWidget *>(QStringLiteral("snackBar"))->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 2, 10000);
        QVERIFY(phone.screen->findChild<QWidget *>(QStringLiteral("snackBar"))->isVisible());
        // Leaves a picture of the error state in the shots folder.
        phone.nav.grab().save(shotsFolder() + QStringLiteral("/phone_connection_error.png"));
    }

    // Each row breaks dotted-quad form a different way: too few parts, a part above 255, an empty
    // last part, and an empty middle part.
    void invalidAddressIsRefusedAndNotSaved_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("three parts") << QStringLiteral("999.1.2");
        QTest::newRow("part over 255") << QStringLiteral("192.168.1.300");
        QTest::newRow("trailing dot") << QStringLiteral("192.168.1.");
        QTest::newRow("double dot") << QStringLiteral("10..0.1");
    }
    void invalidAddressIsRefusedAndNotSaved()
    {
        QFETCH(QString, address);
        Desk desk;
        Phone phone(desk);
        QSignalSpy errors(phone.screen, &ClientSettingsScreen::errorShown);
        phone.find<QPushButton>(QStringLiteral("manualLink"))->click();
        phone.screen->addressField()->setText(address);
        phone.tap(phone.find<QPushButton>(QStringLiteral("connectButton")));
        // Checked without waiting: the address is refused during the tap itself, before any
        // connection attempt.
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), ClientSettingsScreen::invalidAddressMessage);
        QCOMPARE(int(phone.state()), int(ConnectionState::disconnected));
        QCOMPARE(phone.screen->settings().savedIps, QStringList());
        // A refused address is not handed to discovery as a seed either.
        QVERIFY(!phone.screen->discovery().seeds().contains(address));
        QVERIFY(phone.savedTiles().isEmpty());
        // The bar stays until dismissed.
        auto *snack = phone.screen->findChild<SnackBar *>();
        QVERIFY(snack->isSticky());
        // Dismissed through the bar's close button.
        QTest::mouseClick(snack->findChild<QToolButton *>(QStringLiteral("snackBarClose")), Qt::LeftButton);
        QVERIFY(!snack->isVisible());
    }

    void lostLinkOffersReconnectToThatAddress()
    {
        Desk desk;
        Phone phone(desk);
        phone.find<QPushButton>(QStringLiteral("manualLink"))->click();
        phone.screen->addressField()->setText(QStringLiteral("127.0.0.1"));
        phone.tap(phone.find<QPushButton>(QStringLiteral("connectButton")));
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::connected), 10000);
        // Saved once it did connect.
        QCOMPARE(phone.screen->settings().lastIp, QStringLiteral("127.0.0.1"));
        QCOMPARE(phone.screen->settings().savedIps, QStringList{"127.0.0.1"});
        desk.server->stop();
        // The timeout is longer here than elsewhere in this file.
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::error), 15000);
        // The address of the lost connection is kept for the reconnect row.
        QCOMPARE(phone.screen->lostAddress(), QStringLiteral("127.0.0.1"));
        QTRY_VERIFY(phone.find<QWidget>(QStringLiteral("connectionLostRow"))->height() > 0);
    }

    void stickyBarOutlivesAnyTimeAndGoesOnDismiss()
    {
        // The bar is timed by the fake clock, so time passes only when the test advances it.
        FakeClock clock;
        QWidget host;
        host.resize(412, 915);
        SnackBar bar(&host, &clock);
        host.show();
        bar.showMessage(QStringLiteral("Cannot reach 10.0.0.1"), QColor(Qt::red), SnackBar::untilDismissed);
        // Ten minutes pass: an untilDismissed message ignores any amount of time.
        clock.advance(10 * 60 * 1000);
        QVERIFY(bar.isVisible());
        QVERIFY(bar.findChild<QToolButton *>(QStringLiteral("snackBarClose"))->isVisible());
        // The tap lands at (10,10) on the bar's body, not on its close button.
        QTest::mouseClick(&bar, Qt::LeftButton, {}, QPoint(10, 10)); // a tap anywhere on it
        QVERIFY(!bar.isVisible());
        // A passing message still goes by itself.
        bar.showMessage(QStringLiteral("Download link copied"), QColor(Qt::darkGray));
        QVERIFY(!bar.findChild<QToolButton *>(QStringLiteral("snackBarClose"))->isVisible());
        // Exactly displayMs is enough to hide a passing message.
        clock.advance(SnackBar::displayMs);
        QVERIFY(!bar.isVisible());
    }

    void emptyAddressAsksForOne()
    {
        Desk desk(false);
        Phone phone(desk);
        QSignalSpy errors(phone.screen, &ClientSettingsScreen::errorShown);
        phone.find<QPushButton>(QStringLiteral("manualLink"))->click();
        // Whitespace alone counts as no address.
        phone.screen->addressField()->setText(QStringLiteral("   "));
        phone.tap(phone.find<QPushButton>(QStringLiteral("connectButton")));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Please enter the PC's IP address"));
        QCOMPARE(int(phone.state()), int(ConnectionState::disconnected));
    }

    void searchingBlockShowsWhatIsSearched_data()
    {
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<QString>("status");
        QTest::newRow("no saved addresses") << QStringList() << QStringLiteral("Broadcast: 127.0.0.255, 127.0.0.1");
        QTest::newRow("one saved address") << QStringList{QStringLiteral("127.0.0.20")}
                                           << QStringLiteral("Sweeping 127.0.0.0/24 (0/254)");
    }
    void searchingBlockShowsWhatIsSearched()
    {
        QFETCH(QStringList, saved);
        QFETCH(QString, status);
        Desk desk(false);
        QVariantMap seed;
        if (!saved.isEmpty())
            seed.insert(AppSettings::keySavedIps, saved);
        // Discovery is given the single interface 127.0.0.9.
        Phone phone(desk, seed, {QHostAddress(QStringLiteral("127.0.0.9"))});
        QVERIFY(phone.find<QWidget>(QStringLiteral("searchingBlock"))->isVisible());
        QCOMPARE(phone.text(QStringLiteral("searchingText")), QStringLiteral("Searching for TW server..."));
        QTRY_COMPARE(phone.text(QStringLiteral("sweepStatus")), status);
        QVERIFY(!phone.find<QWidget>(QStringLiteral("serverGrid"))->isVisible());
    }

    void speedWords_data()
    {
        QTest::addColumn<QVariant>("mouse");
        QTest::addColumn<QVariant>("scroll");
        QTest::addColumn<QString>("mouseWord");
        QTest::addColumn<QString>("scrollWord");
        // An invalid QVariant means no seed, so the screen uses its defaults of 2.5 for mouse and
        // 1.7 for scroll.
        QTest::newRow("defaults 2.5 and 1.7") << QVariant() << QVariant() << "Very fast" << "Normal";
        QTest::newRow("0.7 and 0.8") << QVariant(0.7) << QVariant(0.8) << "Very slow" << "Slow";
        QTest::newRow("1.2 and 1.8") << QVariant(1.2) << QVariant(1.8) << "Normal" << "Fast";
        QTest::newRow("2.4 and 3.0") << QVariant(2.4) << QVariant(3.0) << "Fast" << "Very fast";
    }
    void speedWords()
    {
        QFETCH(QVariant, mouse);
        QFETCH(QVariant, scroll);
        QFETCH(QString, mouseWord);
        QFETCH(QString, scrollWord);
        QVariantMap seed;
        if (mouse.isValid())
            seed.insert(AppSettings::keyMouseSpeed, mouse);
        if (scroll.isValid())
            seed.insert(AppSettings::keyScrollSpeed, scroll);
        Desk desk(false);
        Phone phone(desk, seed);
        QCOMPARE(phone.text(QStringLiteral("mouseSpeedCardWord")), mouseWord);
        QCOMPARE(phone.text(QStringLiteral("scrollSpeedCardWord")), scrollWord);
    }

    void sliderChangesWordAndSavesAtOnce()
    {
        Desk desk(false);
        Phone phone(desk);
        auto *slider = phone.find<QSlider>(QStringLiteral("mouseSpeedCardSlider"));
        // The slider counts tenths: 3..40 stands for 0.3..4.0, and 25 is the default 2.5.
        QCOMPARE(slider->minimum(), 3);
        QCOMPARE(slider->maximum(), 40);
        QCOMPARE(slider->value(), 25);
        slider->setFocus();
        // Each Left press moves one step, so eight presses go from 25 to 17, which is 1.7.
        for (int i = 0; i < 8; ++i)
            QTest::keyClick(slider, Qt::Key_Left); // 2.5 down to 1.7
        QCOMPARE(phone.text(QStringLiteral("mouseSpeedCardWord")), QStringLiteral("Normal"));
        // The store holds the new value right after the key presses, with no save step.
        QCOMPARE(phone.prefs.value(AppSettings::keyMouseSpeed).toDouble(), 1.7);
        auto *scrollSlider = phone.find<QSlider>(QStringLiteral("scrollSpeedCardSlider"));
        // A maximum of 30 means scroll speed tops out at 3.0.
        QCOMPARE(scrollSlider->maximum(), 30);
        scrollSlider->setValue(30);
        QCOMPARE(phone.text(QStringLiteral("scrollSpeedCardWord")), QStringLiteral("Very fast"));
        QCOMPARE(phone.prefs.value(AppSettings::keyScrollSpeed).toDouble(), 3.0);
    }

    void switchesChangeTheSettings()
    {
        Desk desk(false);
        Phone phone(desk);
        auto *invert = phone.find<SwitchTile>(QStringLiteral("invertScrollSwitch"));
        auto *trail = phone.find<SwitchTile>(QStringLiteral("touchTrailSwitch"));
        // The defaults: invert scroll is off and the touch trail is on.
        QVERIFY(!invert->isOn());
        QVERIFY(trail->isOn());
        phone.tap(invert);
        phone.tap(trail);
        QVERIFY(invert->isOn());
        QVERIFY(!trail->isOn());
        QCOMPARE(phone.prefs.value(AppSettings::keyInvertScroll).toBool(), true);
        QCOMPARE(phone.prefs.value(AppSettings::keyShowTrail).toBool(), false);
    }

    void removingLastConnectedMovesTheLabel()
    {
        Desk desk(false);
        const QStringList saved{QStringLiteral("127.0.0.31"), QStringLiteral("127.0.0.32"),
                                QStringLiteral("127.0.0.33")};
        // Three saved addresses, with the first as the last one used.
        Phone phone(desk, {{AppSettings::keySavedIps, saved}, {AppSettings::keyLastIp, saved[0]}});
        QList<SavedIPTile *> tiles = phone.savedTiles();
        QCOMPARE(tiles.size(), 3);
        QCOMPARE(tiles[0]->address(), saved[0]);
        // Only the tile of the last-used address carries the label.
        QVERIFY(tiles[0]->findChild<QLabel *>(QStringLiteral("lastConnectedLabel")));
        QVERIFY(!tiles[1]->findChild<QLabel *>(QStringLiteral("lastConnectedLabel")));
        // The field starts with the last used address.
        QCOMPARE(phone.screen->addressField()->text(), saved[0]);

        // Removing the last-used address makes the next saved one last-used. Both the label and
        // keyLastIp follow it.
        tiles[0]->removeButton()->click();
        QTRY_COMPARE(phone.savedTiles().size(), 2);
        tiles = phone.savedTiles();
        QCOMPARE(tiles[0]->address(), saved[1]);
        QVERIFY(tiles[0]->findChild<QLabel *>(QStringLiteral("lastConnectedLabel")));
        QVERIFY(!tiles[1]->findChild<QLabel *>(QStringLiteral("lastConnectedLabel")));
        QCOMPARE(phone.prefs.value(AppSettings::keyLastIp).toString(), saved[1]);
        QCOMPARE(phone.prefs.value(AppSettings::keySavedIps).toStringList(), saved.mid(1));

        // Removing the others hides the card.
        tiles[1]->removeButton()->click();
        QTRY_COMPARE(phone.savedTiles().size(), 1);
        phone.savedTiles()[0]->removeButton()->click();
        // With no tiles left, the card hides and the last address is cleared.
        QTRY_VERIFY(!phone.find<QWidget>(QStringLiteral("recentCard"))->isVisible());
        QCOMPARE(phone.prefs.value(AppSettings::keyLastIp).toString(), QString());
    }

    void lettersInTheAddressFieldHaveNoEffect()
    {
        Desk desk(false);
        Phone phone(desk);
        phone.find<QPushButton>(QStringLiteral("manualLink"))->click();
        QLineEdit *field = phone.screen->addressField();
        // With no saved address the field offers the usual home network.
        QCOMPARE(field->text(), ClientSettingsScreen::defaultAddress);
        field->setFocus();
        QTest::keyClicks(field, QStringLiteral("x1a0bc"));
        QTest::keyClicks(field, QStringLiteral("-Z "));
        QTest::keyClicks(field, QStringLiteral(".7"));
        // The result contains no letters, dash or space, so only digits and dots got through. The
        // field still holds a five-part string, because validity is judged on connect.
        QCOMPARE(field->text(), QStringLiteral("192.168.1.10.7"));
        // The manual link hides once it has been used.
        QVERIFY(phone.find<QWidget>(QStringLiteral("manualLink"))->isHidden());
    }

    void gridColumnsFollowTheWidth_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QSize>("tile");
        // The rows follow a simple rule. Width is the grid width minus 12 px per gap, shared among
        // the columns: (200 − 12) / 2 = 94 and (640 − 3·12) / 4 = 151. Height is three quarters of
        // the width, kept within 112 to 150: 151 × 0.75 = 113.25 gives 113.
        QTest::newRow("narrow phone") << 200 << 2 << QSize(94, 112);   // 70.5 high, raised to 112
        QTest::newRow("phone") << 348 << 2 << QSize(168, 126);
        QTest::newRow("419") << 419 << 2 << QSize(203, 150);           // 152 high, held at 150
        QTest::newRow("420") << 420 << 3 << QSize(132, 112);           // 99 high, raised to 112
        QTest::newRow("639") << 639 << 3 << QSize(205, 150);
        QTest::newRow("640") << 640 << 4 << QSize(151, 113);
    }
    void gridColumnsFollowTheWidth()
    {
        QFETCH(int, width);
        QFETCH(int, columns);
        QFETCH(QSize, tile);
        QCOMPARE(ServerGrid::columnsFor(width), columns);
        QCOMPARE(ServerGrid::tileSizeFor(width), tile);

        // Tiles are laid out row by row, 12 px apart.
        ServerGrid grid(nullptr);
        QList<DiscoveredServer> servers;
        // One more server than columns, so exactly one tile wraps onto a second row. Only the
        // first server is not running.
        for (int i = 0; i < columns + 1; ++i) {
            DiscoveredServer s;
            s.id = QStringLiteral("d%1").arg(i);
            s.name = s.id;
            s.address = QStringLiteral("127.0.0.%1").arg(40 + i);
            s.running = i != 0;
            servers.append(s);
        }
        grid.setServers(servers);
        grid.resize(width, grid.heightForWidth(width));
        grid.show();
        // Two rows of tiles plus one 12 px gap.
        QCOMPARE(grid.heightForWidth(width), 2 * tile.height() + 12);
        QCOMPARE(grid.tiles()[1]->geometry(), QRect(QPoint(tile.width() + 12, 0), tile));
        QCOMPARE(grid.tiles()[columns]->geometry(), QRect(QPoint(0, tile.height() + 12), tile));
        // A server that does not run is not said to be starting.
        QCOMPARE(grid.tiles()[0]->addressLine(), QStringLiteral("127.0.0.40"));
        QCOMPARE(grid.tiles()[0]->stateLine(), QStringLiteral("Stopped"));
        // findChild with no name matches any child widget, so a stopped tile has none at all.
        QVERIFY(!grid.tiles()[0]->findChild<QWidget *>()); // no spinner: nothing is in progress
        QCOMPARE(grid.tiles()[1]->addressLine(), QStringLiteral("127.0.0.41"));
        QCOMPARE(grid.tiles()[1]->stateLine(), QString());
    }

    // While the desktop decides, the phone shows the code it computes (not
    // the trackpad); the trackpad comes only with the desktop's Ok.
    void pairingShowsTheCodeUntilAllowed_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("412x915") << QSize(412, 915);
        QTest::newRow("360x640") << QSize(360, 640);
    }
    void pairingShowsTheCodeUntilAllowed()
    {
        QFETCH(QSize, size);
        Desk desk;
        // With wait, the desktop computes the code on Reveal but sends neither Ok nor Denied.
        desk.server->decision = LoopbackDesktop::Decision::wait;
        Phone phone(desk);
        phone.nav.resize(size);
        QTRY_COMPARE_WITH_TIMEOUT(phone.tiles().size(), 1, 10000);
        const QString name = phone.tiles().first()->server().name;
        QTest::mouseClick(phone.tiles().first(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::pairing), 10000);
        // The code is set once the phone's nonce keeps its commitment. Until then it is empty.
        QTRY_VERIFY(!desk.server->peer()->code.isEmpty());

        PairingPanel *panel = phone.screen->pairingPanel();
        QVERIFY(panel->isVisible());
        QVERIFY(!phone.find<QWidget>(QStringLiteral("connectionScroll"))->isVisible());
        QCOMPARE(phone.nav.depth(), 1); // no trackpad
        const QString code = desk.server->peer()->code;
        // The panel shows the same code the desktop derived, with a space after the third
        // character.
        QCOMPARE(panel->codeText(), code.left(3) + QLatin1Char(' ') + code.mid(3));
        // The desktop's name from discovery, then two spaces, a middle dot, two spaces and the
        // address.
        QCOMPARE(panel->desktopText(), name + QStringLiteral("  ·  127.0.0.1"));
        QVERIFY(!panel->warnsOfChangedKey());
        QCOMPARE(phone.find<StatusChip>(QStringLiteral("statusChip"))->word(), QStringLiteral("Pairing"));
        // Everything fits: the code and the way out are on screen.
        QVERIFY(panel->findChild<QLabel *>(QStringLiteral("pairingCode"))->visibleRegion().boundingRect().width()
                >= panel->findChild<QLabel *>(QStringLiteral("pairingCode"))->sizeHint().width() - 1);
        QVERIFY(!panel->cancelButton()->visibleRegion().isEmpty());
        // The bottom edge of the cancel button, mapped into the navigator, must lie within the
        // window's height.
        QCOMPARE(panel->cancelButton()->mapTo(&phone.nav, QPoint(0, panel->cancelButton()->height())).y() <= size.height(),
                 true);
        phone.nav.grab().save(shotsFolder()
                              + QStringLiteral("/phone_pairing_%1x%2.png").arg(size.width()).arg(size.height()));

        // The desktop adds the phone's key id to trustedPhones and sends Ok, with a session key,
        // on the latest connection.
        desk.server->allow();
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::connected), 10000);
        QTRY_VERIFY(phone.trackpad());
        QCOMPARE(phone.nav.depth(), 2);
        // Checked relative to the screen, which itself sits under the trackpad page.
        QVERIFY(!panel->isVisibleTo(phone.screen));
        QVERIFY(phone.find<QWidget>(QStringLiteral("connectionScroll"))->isVisibleTo(phone.screen));
    }

    void cancelWhilePairingReturnsToThePage()
    {
        Desk desk;
        desk.server->decision = LoopbackDesktop::Decision::wait;
        Phone phone(desk);
        QTRY_COMPARE_WITH_TIMEOUT(phone.tiles().size(), 1, 10000);
        QTest::mouseClick(phone.tiles().first(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::pairing), 10000);
        QSignalSpy errors(phone.screen, &ClientSettingsScreen::errorShown);
        // Cancelling sends a goodbye and closes the connection. No error message is raised.
        QTest::mouseClick(phone.screen->pairingPanel()->cancelButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::disconnected), 10000);
        QVERIFY(!phone.screen->pairingPanel()->isVisible());
        QVERIFY(phone.find<QWidget>(QStringLiteral("connectionScroll"))->isVisible());
        QCOMPARE(phone.nav.depth(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(desk.server->peer()->byes, 1, 10000);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(phone.find<StatusChip>(QStringLiteral("statusChip"))->word(), QStringLiteral("Offline"));
    }

    void deniedShowsItsMessage()
    {
        Desk desk;
        desk.server->decision = LoopbackDesktop::Decision::wait;
        Phone phone(desk);
        QSignalSpy errors(phone.screen, &ClientSettingsScreen::errorShown);
        QTRY_COMPARE_WITH_TIMEOUT(phone.tiles().size(), 1, 10000);
        QTest::mouseClick(phone.tiles().first(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::pairing), 10000);
        // The desktop writes Denied and then disconnects.
        desk.server->deny();
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::error), 10000);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().toString(), QStringLiteral("The desktop did not allow this phone."));
        QVERIFY(!phone.screen->pairingPanel()->isVisible());
        QCOMPARE(phone.nav.depth(), 1);
        phone.nav.grab().save(shotsFolder() + QStringLiteral("/phone_pairing_denied.png"));
    }

    // A desktop at a paired address with another key: the phone says so.
    void changedKeyIsShown()
    {
        Desk desk;
        desk.server->decision = LoopbackDesktop::Decision::wait;
        Phone phone(desk);
        PairedDesktops paired = PairedDesktops::load(&phone.prefs);
        QVERIFY(paired.remember(Identity::generate(QStringLiteral("old")).keyId(), QStringLiteral("old-pc"),
                                QStringLiteral("127.0.0.1")));
        QTRY_COMPARE_WITH_TIMEOUT(phone.tiles().size(), 1, 10000);
        QTest::mouseClick(phone.tiles().first(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(int(phone.state()), int(ConnectionState::pairing), 10000);
        QVERIFY(phone.screen->pairingPanel()->warnsOfChangedKey());
        QCOMPARE(phone.screen->pairingPanel()->desktopText(), QStringLiteral("old-pc  ·  127.0.0.1"));
        // The phone does not claim this desktop is pinned, so the desktop asks for pairing instead
        // of checking trustedPhones.
        QVERIFY(!desk.server->peer()->hello->pinned);
        phone.nav.grab().save(shotsFolder() + QStringLiteral("/phone_pairing_key_changed.png"));
    }
};

// Builds the application object and runs every private slot above in order.
QTEST_MAIN(TestConnectionScreen)
#include "tst_connection_screen.moc"
