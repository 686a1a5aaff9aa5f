/*
 * Tests the desktop server screen inside the app's desktop root, over a fake session, a fake clock
 * and a tray service with a fake backend, with no sockets and no settings files. ScreenFixture
 * builds the screen, lets the session start once the event loop runs, and waits for
 * startupFinished. Tests then find widgets by object name, drive the session through its setters,
 * and read back the session's log of calls, the open dialogs and the snack bar. Timed behaviour
 * such as the snack bar, the forced exit and the meter's throttling is advanced on the fake clock.
 * Some tests save widget grabs as PNG files in the working directory.
 */
#include "fake_clock.h"
#include "fake_desktop_session.h"
#include "fake_tray.h"
#include "platform/cursor_service.h"
#include "platform/window_manager.h"
#include "ui/desktop/main.h"
#include "ui/desktop/server_screen.h"
#include "ui/phone/connection_screen.h"
#include "ui/tarnwick_app.h"
#include "ui/widgets/app_dialog.h"
#include "ui/widgets/card.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/snack_bar.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/status_light.h"
#include "ui/widgets/switch_tile.h"
#include "desktop/tray_service.h"

#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

// Holds the status card's state as read at one moment. A Snapshot taken inside the session's
// notification shows whether the screen had already updated when the signal fired. The four bools
// record whether each button is visible within the screen.
struct Snapshot {
    QColor light;
    QString title;
    QString subtitle;
    bool start = false;
    bool stop = false;
    bool restart = false;
    bool quit = false;
    QString activity;
};

// One console over a fake session, with a fake clock and a fake tray: no
// sockets, no settings on disk.
struct ScreenFixture {
    // The tray is built in the initializer list from the backend, window manager and clock, which
    // are declared above it and so are already constructed. exits records codes passed to the
    // first callback and forced those passed to the second; the quit test shows the second firing
    // 3000 ms after the first.
    ScreenFixture() : tray(TrayService::Options{trayBackend, &windows, &clock, [this](int c) { exits << c; },
                                                [this](int c) { forced << c; }})
    {
    }

    // Each call replaces root, which deletes any previous screen, and clears startupDone before
    // the new screen can emit startupFinished. The factory lambda copies the dependencies, so they
    // outlive this function.
    ServerScreen *create()
    {
        ServerScreen::Dependencies d;
        d.clock = &clock;
        d.tray = &tray;
        d.openUrl = [this](const QUrl &u) {
            opened << u;
            return true;
        };
        startupDone = false;
        // Inside the desktop root, so it wears the desktop theme.
        root = std::make_unique<TarnwickApp>(false, [this, d] { return new ServerScreen(session, d); });
        // The navigator's current page is the screen built by the factory. screen is a QPointer,
        // so it becomes null once root is destroyed.
        screen = qobject_cast<ServerScreen *>(root->navigator()->current());
        QObject::connect(screen, &ServerScreen::startupFinished, [this] { startupDone = true; });
        root->resize(600, 1500);
        root->show();
        // As the program's main does: the session starts once the loop runs.
        startSessionSoon(session);
        return screen;
    }

    void destroyScreen()
    {
        // Resetting root can leave objects queued with deleteLater. Flushing DeferredDelete makes
        // them go now, so checks made right after see the finished teardown.
        root.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The start-up runs from a queued call once the first frame is up.
    bool startUp()
    {
        // Returns false if startupFinished has not arrived within 10 seconds, so the caller's
        // QVERIFY fails instead of the test hanging.
        create();
        return QTest::qWaitFor([this] { return startupDone; }, 10000);
    }

    template<typename T>
    T *find(const char *name) const
    {
        // Searches every descendant of the screen by object name and returns null if nothing of
        // that type has the name. text() uses the result without a null check, so the named label
        // must exist.
        return screen->findChild<T *>(QString::fromLatin1(name));
    }
    bool shown(const char *name) const
    {
        // Visibility is judged relative to the screen. It reflects what the screen's own logic
        // hides, whether or not the top-level window is shown.
        QWidget *w = find<QWidget>(name);
        return w && w->isVisibleTo(screen);
    }
    QString text(const char *name) const { return find<QLabel>(name)->text(); }

    Snapshot snapshot() const
    {
        Snapshot s;
        s.light = find<StatusLight>("statusLight")->color();
        s.title = text("statusTitle");
        s.subtitle = text("statusSubtitle");
        s.start = shown("startButton");
        s.stop = shown("stopButton");
        s.restart = shown("restartButton");
        s.quit = shown("quitButton");
        s.activity = text("activityValue");
        return s;
    }

    // Clicks the centre of the named widget, which must exist and be a QAbstractButton.
    void click(const char *name) { QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton); }

    FakeClock clock;
    FakeDesktopSession session{&clock};
    WindowManager windows;
    FakeTrayBackend *trayBackend = new FakeTrayBackend;
    QList<int> exits;
    QList<int> forced;
    TrayService tray;
    QList<QUrl> opened;
    // Set by the startupFinished connection made in create().
    bool startupDone = false;
    std::unique_ptr<TarnwickApp> root;
    QPointer<ServerScreen> screen;
};

// Writes the grab to the current working directory and returns the path. The save result is
// ignored here, so callers confirm it by loading the file back.
QString savePng(QWidget *w, const QString &name)
{
    const QString path = QDir::current().filePath(name);
    w->grab().save(path);
    return path;
}

} // namespace

class TstServerScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initResources(); }

    // holdStartUp keeps the session's start-up pending on startUpGate. That lets the loading and
    // loaded phases be checked before startupFinished, and only finishing the gate lets it
    // through. Default settings show the cursor switch on and start-at-login off.
    void loadingSpinnerUntilSettingsAreLoaded()
    {
        ScreenFixture f;
        f.session.holdStartUp = true;
        f.create();
        QVERIFY(f.screen->isLoading());
        QVERIFY(f.shown("loadingSpinner"));
        QVERIFY(!f.shown("body"));
        QVERIFY(!f.screen->settings());
        // Header is there from the first frame.
        QCOMPARE(f.text("title"), QStringLiteral("Tarnwick"));
        QCOMPARE(f.text("subtitle"), QStringLiteral("PC Server"));

        // The settings are in: the content shows while the session still starts.
        QTRY_VERIFY(!f.screen->isLoading());
        // The silent update check is the session's, before its settings.
        QCOMPARE(f.session.calls, QStringList({"startUp", "checkForUpdates 0"}));
        QVERIFY(!f.shown("loadingSpinner"));
        QVERIFY(f.shown("body"));
        QVERIFY(f.shown("optionsCard"));
        QVERIFY(!f.startupDone);
        QCOMPARE(*f.screen->settings(), ServerSettings{});
        QVERIFY(f.find<SwitchTile>("cursorSwitch")->isOn());
        QVERIFY(!f.find<SwitchTile>("startAtLoginSwitch")->isOn());

        f.session.startUpGate.finish();
        QTRY_VERIFY(f.startupDone);
        QCOMPARE(f.text("statusTitle"), QStringLiteral("Waiting for phone"));
    }

    void storedSettingsAreShown()
    {
        ScreenFixture f;
        f.session.stored.useCustomCursor = false;
        f.session.stored.startAtLogin = true;
        QVERIFY(f.startUp());
        QVERIFY(!f.find<SwitchTile>("cursorSwitch")->isOn());
        QVERIFY(f.find<SwitchTile>("startAtLoginSwitch")->isOn());
    }

    void fixedContent()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QCOMPARE(f.text("ipCaption"), QStringLiteral("IP address"));
        QCOMPARE(f.text("aboutTitle"), QStringLiteral("About & updates"));
        QCOMPARE(f.text("versionLine"), QStringLiteral("Tarnwick Server 1.0.1"));
        QCOMPARE(f.find<QPushButton>("aboutButton")->text(), QStringLiteral("About"));
        QCOMPARE(f.find<QPushButton>("helpButton")->text(), QStringLiteral("Help"));
        QCOMPARE(f.find<QPushButton>("checkUpdatesButton")->text(), QStringLiteral("Check for updates"));
        QCOMPARE(f.find<QToolButton>("restartButton")->toolTip(), QStringLiteral("Restart server"));
        QCOMPARE(f.find<QToolButton>("quitButton")->toolTip(), QStringLiteral("Quit Tarnwick"));
        QCOMPARE(f.find<QToolButton>("copyIpButton")->toolTip(), QStringLiteral("Copy IP"));
        auto *cursor = f.find<SwitchTile>("cursorSwitch");
        QCOMPARE(cursor->title(), QStringLiteral("Tarnwick cursor"));
        QCOMPARE(cursor->subtitle(), QStringLiteral("Replace the cursor while connected"));
        // The offscreen platform cannot swap the desktop's cursor: no dead switch.
        QVERIFY(!CursorService::isAvailable());
        QVERIFY(!f.shown("cursorSwitch"));
        auto *login = f.find<SwitchTile>("startAtLoginSwitch");
        QCOMPARE(login->title(), QStringLiteral("Start with the OS"));
        QCOMPARE(login->subtitle(), QStringLiteral("Launch automatically when you sign in"));
        QCOMPARE(f.text("quickSetupTitle"), QStringLiteral("Quick setup"));
        // Each of the five labels quickSetupLine1 to quickSetupLine5 is compared with
        // quickSetupLines() in order, so the list and the labels cannot drift apart.
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(f.text(QStringLiteral("quickSetupLine%1").arg(i).toLatin1().constData()),
                     ServerScreen::quickSetupLines().at(i - 1));
        QCOMPARE(ServerScreen::quickSetupLines().last(),
                 QStringLiteral("Tap Connect — your phone becomes a trackpad instantly"));
        // The column is at most 520 wide, centred.
        QWidget *column = f.find<QWidget>("body")->parentWidget();
        QVERIFY(column->width() <= 520);
        // Widening the root and processing events lets the layout settle. The column then takes
        // its full 520, and on a 1200-wide screen it starts at (1200 - 520) / 2 = 340, with 2
        // pixels of slack for rounding.
        f.root->resize(1200, 1500);
        QCoreApplication::processEvents();
        QCOMPARE(column->width(), 520);
        const int left = column->mapTo(f.screen, QPoint(0, 0)).x();
        QVERIFY(qAbs(left - (f.screen->width() - 520) / 2) <= 2);
    }

    // The same address and message are passed for every row. Only the connected row's subtitle
    // uses the address and only the error row's uses the message, so the other rows show that they
    // ignore both.
    void statusFollowsTheSession_data()
    {
        QTest::addColumn<ServerState>("state");
        QTest::addColumn<QColor>("light");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<bool>("startShown");
        QTest::addColumn<QString>("activity");
        QTest::newRow("stopped") << ServerState::stopped << QColor("#5B6B7C") << "Server stopped"
                                 << "Click Start Server to begin" << true << "Idle";
        QTest::newRow("starting") << ServerState::starting << QColor("#C77700") << "Starting…" << "Opening ports"
                                  << false << "Idle";
        QTest::newRow("waitingForClient") << ServerState::waitingForClient << QColor("#00B4D8")
                                          << "Waiting for phone" << "Open Tarnwick on your phone" << false << "Idle";
        QTest::newRow("clientConnected") << ServerState::clientConnected << QColor("#2E9E5B") << "Phone connected"
                                         << "192.168.1.23" << false << "Active";
        QTest::newRow("error") << ServerState::error << QColor("#D64545") << "Error"
                               << "Port 52001 is still in use.\nWait a few seconds and tap Restart, or reboot the app."
                               << true << "Idle";
    }
    // Start is the opposite of Stop and Restart: whenever start is shown the other two are hidden,
    // and Quit is shown in every state.
    void statusFollowsTheSession()
    {
        QFETCH(ServerState, state);
        QFETCH(QColor, light);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(bool, startShown);
        QFETCH(QString, activity);

        // What the screen shows at the moment of the session's notification.
        ScreenFixture f;
        QVERIFY(f.startUp());
        std::optional<Snapshot> seen;
        QObject::connect(&f.session, &DesktopSessionApi::serverChanged, [&] { seen = f.snapshot(); });
        f.session.setState(state, QStringLiteral("192.168.1.23"),
                           QStringLiteral("Port 52001 is still in use.\nWait a few seconds and tap Restart, or "
                                          "reboot the app."));
        // seen is set only inside the handler, so it proves the signal fired during setState.
        QVERIFY(seen);
        QCOMPARE(seen->light, light);
        QCOMPARE(seen->title, title);
        QCOMPARE(seen->subtitle, subtitle);
        QCOMPARE(seen->start, startShown);
        QCOMPARE(seen->stop, !startShown);
        QCOMPARE(seen->restart, !startShown);
        QVERIFY(seen->quit);
        QCOMPARE(seen->activity, activity);
    }

    // Clearing calls first drops the start-up's own calls. Stop is clicked while the server still
    // runs, and the start button appears only once the stopped state is set, so the three calls
    // arrive in this order.
    void controlsCallTheSession()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.session.calls.clear();
        f.click("restartButton");
        f.click("stopButton");
        f.session.setState(ServerState::stopped);
        QVERIFY(!f.shown("stopButton"));
        f.click("startButton");
        QCOMPARE(f.session.calls, QStringList({"restart", "stopServer", "startServer"}));
    }

    // The light is checked through its painted centre pixel, not only its colour property. In the
    // connected state the activity label uses the same colour.
    void lightIsPaintedInItsColour()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.session.setState(ServerState::clientConnected, QStringLiteral("127.0.0.1"));
        auto *light = f.find<StatusLight>("statusLight");
        const QImage image = light->grab().toImage();
        QCOMPARE(QColor(image.pixel(image.width() / 2, image.height() / 2)), QColor("#2E9E5B"));
        auto *activity = f.find<QLabel>("activityValue");
        QCOMPARE(activity->palette().color(QPalette::WindowText), QColor("#2E9E5B"));
    }

    // Each step advances the clock 600 ms, past the 500 ms window, so every add is notified. The
    // 2048-byte case is compared with formatBytes itself, so the unit formatting stays the
    // meter's.
    void statisticsShowTheSessionsMeter()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QCOMPARE(f.text("receivedValue"), QStringLiteral("0 B"));
        // The meter notifies at most every 500 ms; the card follows each notification.
        f.clock.advance(600);
        f.session.usage.addReceived(11);
        QCOMPARE(f.text("receivedValue"), QStringLiteral("11 B"));
        f.clock.advance(600);
        f.session.usage.addSent(2048);
        QCOMPARE(f.text("sentValue"), DataUsage::formatBytes(2048));
    }

    void addressShownOnlyWhenUsable_data()
    {
        // Neither an empty address nor the wildcard one is displayed: both show a dash and hide
        // the copy button. Any other address is shown with the button.
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("copyButton");
        QTest::newRow("none") << "" << "—" << false;
        QTest::newRow("any") << "0.0.0.0" << "—" << false;
        QTest::newRow("loopback") << "127.0.0.1" << "127.0.0.1" << true;
        QTest::newRow("LAN") << "192.168.1.4" << "192.168.1.4" << true;
    }
    void addressShownOnlyWhenUsable()
    {
        QFETCH(QString, ip);
        QFETCH(QString, shown);
        QFETCH(bool, copyButton);
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.session.setLocalIP(ip);
        QCOMPARE(f.text("ipText"), shown);
        QCOMPARE(f.shown("copyIpButton"), copyButton);
    }

    // The clipboard is cleared first so that text left from an earlier run cannot pass the check.
    // The confirmation hides on the fake clock at exactly 2000 ms.
    void copyIpPutsAddressOnClipboard()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.session.setLocalIP(QStringLiteral("192.168.1.4"));
        QGuiApplication::clipboard()->clear();
        f.click("copyIpButton");
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("192.168.1.4"));
        SnackBar *snack = f.screen->snackBar();
        QVERIFY(snack->isVisible());
        QCOMPARE(snack->text(), QStringLiteral("IP address copied"));
        QCOMPARE(snack->background(), QColor("#0093B0"));
        f.clock.advance(1999);
        QVERIFY(snack->isVisible());
        f.clock.advance(1);
        QVERIFY(!snack->isVisible());
    }

    // After cancelling, the clock runs 5000 ms, past the 3000 ms forced-exit delay seen in the
    // next test, and pending events are processed. Any delayed exit would therefore have fired by
    // now.
    void quitThenCancelLeavesEverythingRunning()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.click("quitButton");
        QPointer<AppDialog> dialog = f.screen->openDialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->title(), QStringLiteral("Quit Tarnwick?"));
        QCOMPARE(dialog->iconColor(), QColor("#D64545"));
        QCOMPARE(dialog->buttonLabels(), QStringList({"Cancel", "Quit"}));
        savePng(dialog, QStringLiteral("quit_dialog.png"));

        QTest::mouseClick(dialog->button(QStringLiteral("cancel")), Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
        f.clock.advance(5000);
        QCoreApplication::processEvents();
        QVERIFY(f.exits.isEmpty());
        QVERIFY(f.forced.isEmpty());
        QVERIFY(!f.trayBackend->destroyed);
        QVERIFY(!f.session.calls.contains("shutDown"));
        QCOMPARE(f.text("statusTitle"), QStringLiteral("Waiting for phone"));
    }

    // Confirming shuts the session down, exits with code 0 and removes the tray at once. The
    // forced exit, also with code 0, follows 3000 ms later on the fake clock.
    void confirmedQuitShutsTheSessionDownAndExits()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.click("quitButton");
        QPointer<AppDialog> dialog = f.screen->openDialog();
        QVERIFY(dialog);
        QTest::mouseClick(dialog->button(QStringLiteral("quit")), Qt::LeftButton);
        QCOMPARE(f.session.calls.last(), QStringLiteral("shutDown"));
        QCOMPARE(f.exits, QList<int>{0});
        QVERIFY(f.trayBackend->destroyed);
        f.clock.advance(3000);
        QCOMPARE(f.forced, QList<int>{0});
    }

    // The body is compared line by line, so each bullet is checked exactly. The manual-entry link
    // text comes from the phone screen's own constant, which keeps the two screens' wording in
    // step. The corner pixel shows that the dialog paints a white background.
    void helpDialog()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.click("helpButton");
        QPointer<AppDialog> dialog = f.screen->openDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Help & troubleshooting"));
        QCOMPARE(dialog->iconColor(), QColor("#00B4D8"));
        QCOMPARE(dialog->body().split(u'\n'),
                 QStringList({"• Make sure the phone and this PC are on the same Wi-Fi network",
                              "• If the phone cannot find the server, tap Enter IP Address Manually on the phone and "
                              "enter the address shown at the top of this window",
                              "• Connection problems are usually caused by router AP isolation — check your router "
                              "settings",
                              "• Still stuck? Contact support@tarnwick.app"}));
        // It names the phone's own link, word for word.
        QVERIFY(dialog->body().contains(QStringLiteral(", tap ") + ClientSettingsScreen::manualLinkText + " on the phone"));
        QCOMPARE(dialog->buttonLabels(), QStringList({"OK"}));
        QCOMPARE(QColor(dialog->grab().toImage().pixel(3, 3)), QColor(Qt::white));
        savePng(dialog, QStringLiteral("help_dialog.png"));
        QTest::mouseClick(dialog->button(QStringLiteral("ok")), Qt::LeftButton);
        QTRY_VERIFY(dialog.isNull());
    }

    // Fixing the wall clock pins the year in the legal line. The link goes through the openUrl
    // dependency, which records the URL and returns true instead of opening a browser.
    void aboutDialogAndProductPage()
    {
        ScreenFixture f;
        f.clock.setWallMs(QDateTime(QDate(2031, 6, 1), QTime(12, 0)).toMSecsSinceEpoch());
        QVERIFY(f.startUp());
        f.click("aboutButton");
        QPointer<AboutDialog> about = f.screen->aboutDialog();
        QVERIFY(about);
        QCOMPARE(about->legalese(), QStringLiteral("© 2031 Tarnwick Labs\nTurn your phone into a trackpad for your PC."));
        QCOMPARE(about->description(),
                 QStringLiteral("Tarnwick pairs your phone with this PC over Wi-Fi: the phone discovers the server, "
                                "connects, and sends mouse and keyboard input in real time."));
        QCOMPARE(about->linkButton()->text(), QStringLiteral("tarnwick.app/products/tarnwick"));
        savePng(about, QStringLiteral("about_dialog.png"));
        QTest::mouseClick(about->linkButton(), Qt::LeftButton);
        QCOMPARE(f.opened, QList<QUrl>{QUrl("https://tarnwick.app/products/tarnwick")});
        QTest::mouseClick(about->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(about.isNull());
    }

    // The tray is initialised before the screen exists, and the window starts hidden. Each tray
    // choice makes the window visible and opens the matching dialog. A check from the tray passes
    // 1 where the start-up's silent check passed 0, and the failed check ends in the screen's
    // failure dialog.
    void trayOpensTheScreensDialogs()
    {
        ScreenFixture f;
        QVERIFY(QCoro::waitFor([](TrayService &t) -> QCoro::Task<bool> {
            co_await t.initialize();
            co_return t.isInitialized();
        }(f.tray)));
        QVERIFY(f.startUp());
        QVERIFY(!f.windows.isVisible());
        f.trayBackend->choose(QStringLiteral("help"));
        QVERIFY(f.windows.isVisible());
        QVERIFY(f.screen->openDialog());
        QCOMPARE(f.screen->openDialog()->title(), QStringLiteral("Help & troubleshooting"));
        f.trayBackend->choose(QStringLiteral("about"));
        QVERIFY(f.screen->aboutDialog());
        f.trayBackend->choose(QStringLiteral("check_updates"));
        QVERIFY(f.tray.hasCallbacks());
        // The check is the session's; its failure is announced by the screen.
        QCOMPARE(f.session.calls.last(), QStringLiteral("checkForUpdates 1"));
        QTRY_VERIFY(f.screen->openDialog() && f.screen->openDialog()->title() == QStringLiteral("Update check failed"));

        // Once the screen is gone the tray only shows the window.
        f.destroyScreen();
        QVERIFY(!f.tray.hasCallbacks());
        f.trayBackend->choose(QStringLiteral("about"));
        QVERIFY(f.windows.isVisible());
    }

    // calls.mid(2) skips the two start-up calls, startUp and checkForUpdates 0. Clicking the
    // toggle turns the switch off, and a click on the tile turns it back on.
    void cursorSwitchAsksTheSession()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        auto *tile = f.find<SwitchTile>("cursorSwitch");
        QTest::mouseClick(tile->toggle(), Qt::LeftButton);
        QVERIFY(!tile->isOn());
        QTest::mouseClick(tile, Qt::LeftButton); // the whole row is the switch's target
        QVERIFY(tile->isOn());
        QCOMPARE(f.session.calls.mid(2), QStringList({"cursor off", "cursor on"}));
    }

    // The switch state is awaited with QTRY, so it may follow the session's answer rather than the
    // click itself. A successful change shows no snack bar.
    void startAtLoginSwitch()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        auto *tile = f.find<SwitchTile>("startAtLoginSwitch");
        QTest::mouseClick(tile->toggle(), Qt::LeftButton);
        QTRY_VERIFY(tile->isOn());
        QTest::mouseClick(tile->toggle(), Qt::LeftButton);
        QTRY_VERIFY(!tile->isOn());
        QCOMPARE(f.session.calls.mid(2), QStringList({"startAtLogin on", "startAtLogin off"}));
        QVERIFY(!f.screen->snackBar()->isVisible());
    }

    // The error is set before start-up, so the first toggle fails: the switch stays off and the
    // failure snack bar appears.
    void startAtLoginFailureKeepsTheSwitch()
    {
        ScreenFixture f;
        f.session.startAtLoginError = QStringLiteral("Permission denied");
        QVERIFY(f.startUp());
        auto *tile = f.find<SwitchTile>("startAtLoginSwitch");
        QTest::mouseClick(tile->toggle(), Qt::LeftButton);
        QTRY_VERIFY(f.screen->snackBar()->isVisible());
        QCOMPARE(f.screen->snackBar()->text(), QStringLiteral("Could not update startup setting"));
        QCOMPARE(f.screen->snackBar()->background(), QColor("#D64545"));
        QVERIFY(!tile->isOn());
    }

    void tearDownLetsGoOfTheTray()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        // hasCallbacks is true while the screen lives and must turn false once it is destroyed.
        QVERIFY(f.tray.hasCallbacks());
        f.destroyScreen();
        QVERIFY(!f.tray.hasCallbacks());
        // A session the screen did not make is not the screen's to stop.
        QVERIFY(!f.session.calls.contains("shutDown"));
    }

    // --- approval of new phones ---------------------------------------------

    void newPhoneIsAskedAbout_data()
    {
        // A sealed request carries a name and a code and is answered with both the address and the
        // code. A plain request has only an address, gets an unencrypted warning instead of a
        // code, and is answered by address alone. In the body the name is wrapped in curly quotes
        // before the address.
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<bool>("allow");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("answer");
        const QString what = QStringLiteral(" wants to control this computer: pointer, keyboard, files and commands.");
        QTest::newRow("paired, deny") << true << false
                                      << QStringLiteral("\u201CAnna's phone\u201D (127.0.0.2)") + what
                                             + "\nAllow it only if the phone shows this code:"
                                      << "denyPhone 127.0.0.2 042917";
        QTest::newRow("paired, allow") << true << true
                                       << QStringLiteral("\u201CAnna's phone\u201D (127.0.0.2)") + what
                                              + "\nAllow it only if the phone shows this code:"
                                       << "allowPhone 127.0.0.2 042917";
        QTest::newRow("plain, allow") << false << true
                                      << "127.0.0.2" + what
                                             + "\nThis phone is not encrypted: others on this network could read "
                                               "or fake what it sends."
                                      << "allowPhone 127.0.0.2";
    }
    void newPhoneIsAskedAbout()
    {
        QFETCH(bool, sealed);
        QFETCH(bool, allow);
        QFETCH(QString, body);
        QFETCH(QString, answer);
        ScreenFixture f;
        QVERIFY(f.startUp());
        // Only one trusted phone is counted before any approval, so the count reads in the
        // singular.
        f.session.setState(ServerState::clientConnected, QStringLiteral("127.0.0.1"));
        QCOMPARE(f.text("trustedPhonesCount"), QStringLiteral("1 phone"));
        f.session.calls.clear();

        const PendingApproval pending = sealed ? PendingApproval{"127.0.0.2", "Anna's phone", "042917", true}
                                               : PendingApproval{"127.0.0.2", {}, {}, false};
        f.session.setPendingApproval(pending);
        AppDialog *dialog = f.screen->approvalDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Allow this phone?"));
        QCOMPARE(dialog->body(), body);
        auto *code = dialog->findChild<QLabel *>(QStringLiteral("approvalCode"));
        // The code label exists only for sealed requests. It shows the six digits as two groups of
        // three, at a pixel size of at least 40.
        QCOMPARE(code != nullptr, sealed);
        if (code) {
            QCOMPARE(code->text(), QStringLiteral("042 917"));
            QVERIFY(code->font().pixelSize() >= 40);
        }
        QCOMPARE(dialog->buttonLabels(), (QStringList{"Deny", "Allow"}));
        QVERIFY(dialog->isVisible());
        // The connected phone keeps its status line.
        QCOMPARE(f.snapshot().title, QStringLiteral("Phone connected"));
        QCOMPARE(f.snapshot().subtitle, QStringLiteral("127.0.0.1"));

        f.session.setPendingApproval(pending);
        QCOMPARE(f.screen->approvalDialog(), dialog); // not asked twice
        QTest::mouseClick(dialog->button(allow ? "allow" : "deny"), Qt::LeftButton);
        QTRY_VERIFY(!f.screen->approvalDialog());
        QCOMPARE(f.session.calls, QStringList{answer});
        // Clearing the pending request after the answer must not open another dialog.
        f.session.setPendingApproval(QString());
        if (allow) {
            f.session.setTrustedPhoneCount(2);
            // After allowing, both the count and the subtitle follow the new phone. The
            // not-encrypted suffix appears only for a plain phone.
            f.session.setState(ServerState::clientConnected, QStringLiteral("127.0.0.2"), {}, sealed);
            QCOMPARE(f.text("trustedPhonesCount"), QStringLiteral("2 phones"));
            QCOMPARE(f.snapshot().subtitle, sealed ? QStringLiteral("127.0.0.2") : QStringLiteral("127.0.0.2 — not encrypted"));
        }
        QVERIFY(!f.screen->approvalDialog());
    }

    void anotherCodeIsAnotherQuestion()
    {
        // The same address, another phone (or a new attempt): the open
        // question goes, and the answer can only be about what is shown.
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.session.setPendingApproval(PendingApproval{"127.0.0.2", "Anna's phone", "111111", true});
        QPointer<AppDialog> first = f.screen->approvalDialog();
        QVERIFY(first);
        f.session.calls.clear();
        f.session.setPendingApproval(PendingApproval{"127.0.0.2", "Anna's phone", "222222", true});
        // The old dialog may be deleted or only hidden, and either passes. No answer is sent for
        // the replaced code, and allowing the new dialog sends its own code.
        QTRY_VERIFY(!first || !first->isVisible());
        AppDialog *second = f.screen->approvalDialog();
        QVERIFY(second && second != first);
        QCOMPARE(second->findChild<QLabel *>(QStringLiteral("approvalCode"))->text(), QStringLiteral("222 222"));
        QCOMPARE(f.session.calls, QStringList{});
        QTest::mouseClick(second->button("allow"), Qt::LeftButton);
        QCOMPARE(f.session.calls, QStringList{"allowPhone 127.0.0.2 222222"});
    }

    void statusWaitsForApprovalUntilThePhoneLeaves()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        // The single-string setter posts a request with only an address, which the screen treats
        // as unencrypted. While the request waits, the light matches the starting state and
        // activity stays Idle.
        f.session.setPendingApproval(QStringLiteral("127.0.0.3"));
        QVERIFY(f.screen->approvalDialog());
        Snapshot s = f.snapshot();
        QCOMPARE(s.title, QStringLiteral("Waiting for approval"));
        QCOMPARE(s.subtitle, QStringLiteral("127.0.0.3 — not encrypted"));
        QCOMPARE(s.light, QColor(0xC7, 0x77, 0x00));
        QCOMPARE(s.activity, QStringLiteral("Idle"));

        // The phone gives up: the question is withdrawn, and nothing is answered.
        QPointer<AppDialog> dialog = f.screen->approvalDialog();
        f.session.calls.clear();
        f.session.setPendingApproval(QString());
        QTRY_VERIFY(!dialog || !dialog->isVisible());
        QVERIFY(!f.screen->approvalDialog());
        QCOMPARE(f.snapshot().title, QStringLiteral("Waiting for phone"));
        QCOMPARE(f.session.calls, QStringList{});

        // Another phone waits: a new question for the new phone.
        f.session.setPendingApproval(PendingApproval{"127.0.0.4", "Ben's phone", "123456", true});
        QVERIFY(f.screen->approvalDialog());
        QVERIFY(f.screen->approvalDialog()->body().startsWith(QStringLiteral("\u201CBen's phone\u201D (127.0.0.4) ")));
        // For a sealed request the status subtitle shows the name followed by the address in
        // parentheses, without curly quotes.
        QCOMPARE(f.snapshot().subtitle, QStringLiteral("Ben's phone (127.0.0.4)"));
        // Torn down with the question open (the program quits): no answer is made up.
        f.destroyScreen();
        QCOMPARE(f.session.calls, QStringList{});
    }

    void statusSaysWhenThePhoneIsNotEncrypted_data()
    {
        QTest::addColumn<bool>("sealed");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("paired") << true << "10.0.0.5";
        QTest::newRow("plain") << false << "10.0.0.5 — not encrypted";
    }
    void statusSaysWhenThePhoneIsNotEncrypted()
    {
        QFETCH(bool, sealed);
        QFETCH(QString, subtitle);
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.session.setState(ServerState::clientConnected, QStringLiteral("10.0.0.5"), {}, sealed, "Anna's phone");
        QCOMPARE(f.snapshot().title, QStringLiteral("Phone connected"));
        QCOMPARE(f.snapshot().subtitle, subtitle);
    }

    void trustedPhonesAreListedAndRemovable()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        // The second name contains markup, so its label must match it character for character. An
        // entry with no key and no name is listed by its address with a not-encrypted note.
        const TrustedPhone anna{QByteArray(32, 'a'), "Anna's phone", {}};
        const TrustedPhone ben{QByteArray(32, 'b'), "Ben's <b>phone</b>", {}};
        const TrustedPhone plain{{}, {}, "10.0.0.7"};
        f.session.setTrustedPhones({anna, ben, plain});
        QCOMPARE(f.text("trustedPhonesCount"), QStringLiteral("3 phones"));
        const auto names = f.screen->findChildren<QLabel *>(QStringLiteral("trustedPhoneName"));
        QStringList shown;
        for (QLabel *l : names)
            shown << l->text();
        QCOMPARE(shown, (QStringList{"Anna's phone", "Ben's <b>phone</b>", "10.0.0.7 · not encrypted"}));
        for (QLabel *l : names)
            QCOMPARE(l->textFormat(), Qt::PlainText); // a phone's name is never markup

        f.session.calls.clear();
        const auto removes = f.screen->findChildren<QPushButton *>(QStringLiteral("removeTrustedPhone"));
        QCOMPARE(removes.size(), 3);
        // The remove buttons follow the list order, so index 1 removes the second entry, and the
        // session call names it.
        QTest::mouseClick(removes[1], Qt::LeftButton);
        QCOMPARE(f.session.calls, QStringList{"removeTrustedPhone Ben's <b>phone</b>"});
        QCOMPARE(f.text("trustedPhonesCount"), QStringLiteral("2 phones"));
        // The count changes at once, but the row widgets go later, so their number is retried.
        QTRY_COMPARE(f.screen->findChildren<QLabel *>(QStringLiteral("trustedPhoneName")).size(), 2);
        QCOMPARE(f.session.trustedPhoneList(), (QList<TrustedPhone>{anna, plain}));
    }

    void forgetAll_data()
    {
        // There are three endings. A successful forget empties the list and shows the none text. A
        // write error set through forgetError shows the failure snack and keeps the count.
        // Cancelling makes no call.
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("snack");
        QTest::addColumn<QString>("count");
        QTest::newRow("forgotten") << "forget" << QString() << "Phones must be allowed again"
                                   << "None yet — new phones are asked about";
        QTest::newRow("not written") << "forget" << "read-only" << "Could not forget the trusted phones" << "1 phone";
        QTest::newRow("cancelled") << "cancel" << QString() << QString() << "1 phone";
    }
    void forgetAll()
    {
        QFETCH(QString, choice);
        QFETCH(QString, failure);
        QFETCH(QString, snack);
        QFETCH(QString, count);
        ScreenFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.shown("trustedPhonesRow"));
        QCOMPARE(f.text("trustedPhonesCount"), QStringLiteral("1 phone"));
        QVERIFY(f.find<QPushButton>("forgetTrustedPhones")->isEnabled());
        f.session.forgetError = failure;
        f.session.calls.clear();
        f.click("forgetTrustedPhones");
        // Asked first: nothing is forgotten by a stray click.
        AppDialog *confirm = f.screen->openDialog();
        QVERIFY(confirm);
        QCOMPARE(confirm->objectName(), QStringLiteral("forgetAllDialog"));
        QCOMPARE(confirm->title(), QStringLiteral("Forget all trusted phones?"));
        QCOMPARE(confirm->buttonLabels(), (QStringList{"Cancel", "Forget all"}));
        QCOMPARE(f.session.calls, QStringList{});
        QTest::mouseClick(confirm->button(choice), Qt::LeftButton);
        QCOMPARE(f.session.calls, choice == QLatin1String("forget") ? QStringList{"forgetTrustedPhones"} : QStringList{});
        if (!snack.isEmpty())
            QCOMPARE(f.screen->snackBar()->text(), snack);
        QCOMPARE(f.text("trustedPhonesCount"), count);
        // The forget button is disabled only when no phone is trusted, and a count raised from
        // outside enables it again.
        QCOMPARE(f.find<QPushButton>("forgetTrustedPhones")->isEnabled(), count != QStringLiteral("None yet — new phones are asked about"));
        // Phones trusted from another process (`tarnwick --trust`) show at once.
        f.session.setTrustedPhoneCount(3);
        QCOMPARE(f.text("trustedPhonesCount"), QStringLiteral("3 phones"));
        QVERIFY(f.find<QPushButton>("forgetTrustedPhones")->isEnabled());
    }

    void approvalScreenshots()
    {
        // The root is made tall enough for the trusted list to fit. Events are processed before
        // the grabs so layout and dialogs are current, and each saved file is loaded back to prove
        // it was written.
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.session.setTrustedPhones({TrustedPhone{QByteArray(32, 'a'), "Anna's phone", {}},
                                    TrustedPhone{{}, {}, "192.168.1.31"}});
        f.session.setPendingApproval(PendingApproval{"192.168.1.23", "Pixel 8", "042917", true});
        QVERIFY(f.screen->approvalDialog());
        f.root->resize(600, 1700);
        QCoreApplication::processEvents();
        const QString screen = savePng(f.root.get(), QStringLiteral("server_screen_approval.png"));
        const QString dialog = savePng(f.screen->approvalDialog(), QStringLiteral("approval_dialog.png"));
        f.session.setPendingApproval(QStringLiteral("192.168.1.31"));
        QCoreApplication::processEvents();
        QVERIFY(f.screen->approvalDialog());
        const QString plain = savePng(f.screen->approvalDialog(), QStringLiteral("approval_dialog_plain.png"));
        QVERIFY(!QImage(screen).isNull());
        QVERIFY(!QImage(dialog).isNull());
        QVERIFY(!QImage(plain).isNull());
        qInfo("screenshots: %s %s %s", qPrintable(screen), qPrintable(dialog), qPrintable(plain));
    }

    void screenshots()
    {
        // The root is resized and laid out before the first grab; the connected grab is taken
        // right after the state change. The corner pixel at (3, 3) is the page background.
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.root->resize(600, 1560);
        QCoreApplication::processEvents();
        const QString waiting = savePng(f.root.get(), QStringLiteral("server_screen_waiting.png"));
        f.session.setState(ServerState::clientConnected, QStringLiteral("127.0.0.1"));
        const QString connected = savePng(f.root.get(), QStringLiteral("server_screen_connected.png"));
        QVERIFY(!QImage(waiting).isNull());
        QVERIFY(!QImage(connected).isNull());
        // The page background is the light theme's.
        QCOMPARE(QColor(QImage(connected).pixel(3, 3)), QColor("#F6F8FB"));
        qInfo("screenshots: %s %s", qPrintable(waiting), qPrintable(connected));
    }
};

QTEST_MAIN(TstServerScreen)
#include "tst_server_screen.moc"
