/*
 * Tests drive a TrayService through a recording FakeTrayBackend, or through a real
 * SystemTrayBackend, together with a WindowManager and a fake clock. The checks read log lines
 * from LogCapture, the calls and state the fake records, window visibility, and exit codes
 * collected by the service's two exit callbacks. Each test builds a TrayFixture and awaits
 * initialize before it triggers menu choices, clicks or quitApp. The forced-exit callback is
 * checked only after the fake clock has been advanced.
 */
#include "fake_clock.h"
#include "fake_tray.h"
#include "log_capture.h"
#include "ui/desktop/main.h"
#include "desktop/tray_service.h"
#include "platform/window_manager.h"

#include <QMenu>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

// A tray service over a fake tray and its own window, recording exits.
struct TrayFixture {
    // Members initialise in declaration order, so fake, clock, windows and both lists already
    // exist when tray's Options are built from them; tray must stay declared after all of them.
    // Normal exits are appended to exits and forced exits to forced.
    explicit TrayFixture(TrayIconBackend *backend = nullptr)
        : tray(TrayService::Options{backend ? backend : fake, &windows, &clock,
                                    [this](int code) { exits << code; }, [this](int code) { forced << code; }})
    {
        // With a real backend the unused fake is deleted and set to null, so tests that pass a
        // backend must not touch f.fake.
        if (backend) {
            delete fake;
            fake = nullptr;
        }
    }
    // Blocks on the coroutine so each test can check state straight after initialisation.
    void initialize() { QCoro::waitFor(tray.initialize()); }

    FakeClock clock;
    WindowManager windows;
    FakeTrayBackend *fake = new FakeTrayBackend;
    QList<int> exits;
    QList<int> forced;
    TrayService tray;
};

} // namespace

class TstTrayService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initResources(); }

    // Checks that the first initialisation logs its five steps in order and configures both tray
    // and window manager, and that a second call changes nothing.
    void initializesOnceInOrder()
    {
        LogCapture log;
        TrayFixture f;
        f.initialize();
        QVERIFY(f.tray.isInitialized());
        QCOMPARE(log.lines(), QStringList({
                                  "TrayService: Starting initialization...",
                                  "TrayService: Window manager initialized",
                                  "TrayService: Icon set successfully",
                                  "TrayService: Context menu set",
                                  "TrayService: Initialization complete",
                              }));
        QCOMPARE(f.fake->iconPath, QStringLiteral(":/assets/images/tray_icon.png"));
        QCOMPARE(f.fake->iconPointSize, 18);
        QCOMPARE(f.fake->toolTip, QStringLiteral("Tarnwick"));
        QVERIFY(f.windows.isInitialized());
        QVERIFY(f.windows.isPreventClose());
        // The artwork the tray shows is really embedded.
        QVERIFY(!QIcon(f.fake->iconPath).pixmap(18, 18).isNull());

        // Clearing first means only the second call's output is compared; the setIcon count of 1
        // shows the fake was not configured twice.
        log.clear();
        f.initialize();
        QCOMPARE(log.lines(), QStringList({"TrayService: Already initialized"}));
        QCOMPARE(f.fake->calls.count(QStringLiteral("setIcon")), 1);
    }

    // Renders the menu as key=label entries with separators as ---, which fixes both the order and
    // the eight entries.
    void menuOrderLabelsAndKeys()
    {
        TrayFixture f;
        f.initialize();
        QStringList shown;
        for (const TrayMenuItem &item : f.fake->menu)
            shown << (item.isSeparator() ? QStringLiteral("---") : item.key + u'=' + item.label);
        QCOMPARE(shown, QStringList({"show=Show Window", "settings=Settings", "---",
                                     "check_updates=Check for Updates", "about=About", "help=Help", "---",
                                     "quit=Quit"}));
    }

    // Rows give the menu key, whether the three screen callbacks are installed, and which callback
    // should fire; settings fires none, and about or help without callbacks still only show the
    // window.
    void menuActions_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("withCallbacks");
        QTest::addColumn<QString>("expectedCallback");
        QTest::newRow("show") << "show" << true << "";
        QTest::newRow("settings only brings the window") << "settings" << true << "";
        QTest::newRow("check_updates") << "check_updates" << true << "updates";
        QTest::newRow("about") << "about" << true << "about";
        QTest::newRow("help") << "help" << true << "help";
        QTest::newRow("about without a screen") << "about" << false << "";
        QTest::newRow("help without a screen") << "help" << false << "";
    }
    // Every choice is expected to show the window. The visibility captured inside the callback
    // proves the window was shown before the callback ran.
    void menuActions()
    {
        QFETCH(QString, key);
        QFETCH(bool, withCallbacks);
        QFETCH(QString, expectedCallback);
        LogCapture log;
        TrayFixture f;
        f.initialize();
        QStringList called;
        bool windowVisibleAtCallback = false;
        if (withCallbacks) {
            // The inner lambda copies name because the QString argument is a temporary; everything
            // else is captured by reference.
            auto record = [&](const QString &name) {
                return [&, name] {
                    called << name;
                    windowVisibleAtCallback = f.windows.isVisible();
                };
            };
            f.tray.setAboutCallback(record(QStringLiteral("about")));
            f.tray.setHelpCallback(record(QStringLiteral("help")));
            f.tray.setCheckForUpdatesCallback(record(QStringLiteral("updates")));
        }
        QVERIFY(!f.windows.isVisible());
        f.fake->choose(key);
        QVERIFY(f.windows.isVisible());
        QCOMPARE(called, expectedCallback.isEmpty() ? QStringList() : QStringList{expectedCallback});
        if (!expectedCallback.isEmpty())
            QVERIFY(windowVisibleAtCallback);
        QVERIFY(log.contains(QStringLiteral("TrayService: Menu item selected: ") + key));
        QVERIFY(f.exits.isEmpty());
    }

    // A menu Quit tears down the tray, reports exit code 0 exactly once and hides the window.
    void quitFromMenuEndsProcessWithoutConfirmation()
    {
        LogCapture log;
        TrayFixture f;
        f.initialize();
        f.fake->choose(QStringLiteral("quit"));
        QVERIFY(f.fake->destroyed);
        QCOMPARE(f.exits, QList<int>{0});
        QVERIFY(!f.windows.isVisible());
        QVERIFY(log.contains(QStringLiteral("TrayService: Menu item selected: quit")));
    }

    // The log is captured only after initialisation, so it holds just quitApp's lines. A failing
    // tray teardown is only logged, and exit 0 is still reported.
    void quitAppForcesExitAfterThreeSeconds()
    {
        TrayFixture f;
        f.initialize();
        f.fake->destroyError = QStringLiteral("tray hung");
        LogCapture log;
        QCoro::waitFor(f.tray.quitApp());
        QVERIFY(log.contains(QStringLiteral("TrayService: Error destroying tray: tray hung")));
        QCOMPARE(f.exits, QList<int>{0});
        QVERIFY(f.forced.isEmpty());
        // The forced exit fires only once 3000 ms of fake time have passed: 2999 ms gives nothing,
        // and one more millisecond reaches 3000.
        f.clock.advance(2999);
        QVERIFY(f.forced.isEmpty());
        f.clock.advance(1);
        QCOMPARE(f.forced, QList<int>{0});
    }

    // A left click shows the window without a popup, while a right click pops up the context menu
    // once.
    void iconClicks()
    {
        TrayFixture f;
        f.initialize();
        LogCapture log;
        f.fake->leftClick();
        QVERIFY(log.contains(QStringLiteral("TrayService: Left click on tray icon")));
        QVERIFY(f.windows.isVisible());
        QVERIFY(!f.fake->calls.contains(QStringLiteral("popUpContextMenu")));

        f.fake->rightClick();
        QVERIFY(log.contains(QStringLiteral("TrayService: Right click on tray icon")));
        QCOMPARE(f.fake->calls.count(QStringLiteral("popUpContextMenu")), 1);

        // A popup failure is logged with its message and does not escape the click handler.
        f.fake->popUpError = QStringLiteral("no menu host");
        f.fake->rightClick();
        QVERIFY(log.contains(QStringLiteral("TrayService: Error showing context menu: no menu host")));
    }

    // Icon and tooltip failures during initialisation are logged and skipped; initialisation still
    // completes, and the success line for the icon is absent.
    void iconAndTooltipFailuresAreOnlyLogged()
    {
        LogCapture log;
        TrayFixture f;
        f.fake->iconError = QStringLiteral("bad image");
        f.fake->toolTipError = QStringLiteral("unsupported");
        f.initialize();
        QVERIFY(f.tray.isInitialized());
        QVERIFY(log.contains(QStringLiteral("TrayService: Could not set icon (will use default): bad image")));
        QVERIFY(log.contains(QStringLiteral("TrayService: Could not set tooltip (ignored): unsupported")));
        QVERIFY(!log.contains(QStringLiteral("TrayService: Icon set successfully")));
    }

    // A menu failure aborts initialisation and logs the error plus exactly one stack-trace line,
    // leaving the service uninitialised so it can be retried.
    void failedInitializeCanBeRetried()
    {
        LogCapture log;
        TrayFixture f;
        f.fake->menuError = QStringLiteral("menu refused");
        f.initialize();
        QVERIFY(!f.tray.isInitialized());
        QVERIFY(log.contains(QStringLiteral("TrayService: Failed to initialize: menu refused")));
        QCOMPARE(log.count(QStringLiteral("TrayService: Stack trace: ")), 1);
        QVERIFY(!log.contains(QStringLiteral("TrayService: Initialization complete")));

        f.fake->menuError.clear();
        f.initialize();
        QVERIFY(f.tray.isInitialized());
        // One listener only: one click, one log line.
        log.clear();
        f.fake->leftClick();
        QCOMPARE(log.count(QStringLiteral("TrayService: Left click on tray icon")), 1);
    }

    // Closing returns false and keeps the window object alive, as the QPointer shows, while hiding
    // it. Minimising hides it asynchronously, hence QTRY.
    void closeAndMinimiseHideTheWindow()
    {
        TrayFixture f;
        f.initialize();
        QCoro::waitFor(f.tray.showWindow());
        QPointer<MainWindow> window = f.windows.window();
        QVERIFY(window->isVisible());

        LogCapture log;
        QVERIFY(!window->close());
        QVERIFY(window);
        QVERIFY(!window->isVisible());
        QVERIFY(log.contains(QStringLiteral("CustomWindowListener: Window close requested - hiding to tray")));

        QCoro::waitFor(f.tray.showWindow());
        QVERIFY(window->isVisible());
        window->setWindowState(Qt::WindowMinimized);
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(log.contains(QStringLiteral("CustomWindowListener: Window minimized - hiding to tray")));
        QVERIFY(f.exits.isEmpty());

        // Shown again after minimising, it comes back un-minimised.
        QCoro::waitFor(f.tray.showWindow());
        QVERIFY(window->isVisible());
        QVERIFY(!(window->windowState() & Qt::WindowMinimized));
    }

    // Uses the real Qt tray backend, so the Quit action is delivered by a real QMenu popped up at
    // a fixed point and activated with the Return key.
    void quitFromTheMenuItselfLeavesTheMenuAliveUntilItReturns()
    {
        // Quit runs while the menu is still delivering its action; freeing
        // the menu there crashed the program on the way out.
        auto *backend = new SystemTrayBackend;
        TrayFixture f(backend);
        f.initialize();
        QPointer<QMenu> menu = backend->menu();
        QPointer<QSystemTrayIcon> icon = backend->trayIcon();
        menu->popup(QPoint(20, 20));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QAction *quit = menu->actions().constLast();
        QCOMPARE(quit->text(), QStringLiteral("Quit"));
        menu->setActiveAction(quit);
        QTest::keyClick(menu, Qt::Key_Return);
        // The exit is reported synchronously, and the backend forgets its icon and menu at once.
        QCOMPARE(f.exits, QList<int>{0});
        QVERIFY(!backend->trayIcon());
        QVERIFY(!backend->menu());
        // Gone once the event loop has them again.
        QTRY_VERIFY(menu.isNull() && icon.isNull());
    }

    // On the offscreen platform setting the icon fails with a logged message, but the menu and
    // tooltip are still built and initialisation completes.
    void systemTrayMissingIsLoggedAndHarmless()
    {
        // The offscreen platform has no system tray, like a desktop without a panel.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        LogCapture log;
        auto *backend = new SystemTrayBackend;
        TrayFixture f(backend);
        f.initialize();
        QVERIFY(f.tray.isInitialized());
        QVERIFY(log.contains(
            QStringLiteral("TrayService: Could not set icon (will use default): no system tray available")));
        QVERIFY(log.contains(QStringLiteral("TrayService: Initialization complete")));
        QVERIFY(backend->menu());
        // Eight actions: six items and two separators, matching menuOrderLabelsAndKeys.
        QCOMPARE(backend->menu()->actions().size(), 8);
        QCOMPARE(backend->trayIcon()->toolTip(), QStringLiteral("Tarnwick"));

        // Its menu still drives the service.
        backend->menu()->actions().at(0)->trigger();
        QVERIFY(f.windows.isVisible());
        QVERIFY(!f.windows.window()->close());
        QVERIFY(!f.windows.isVisible());

        // quitApp reports exit 0 and clears the backend's tray icon even without a system tray.
        QCoro::waitFor(f.tray.quitApp());
        QCOMPARE(f.exits, QList<int>{0});
        QVERIFY(!backend->trayIcon());
    }
};

QTEST_MAIN(TstTrayService)
#include "tst_tray_service.moc"
