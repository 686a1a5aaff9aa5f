/*
 * Tests the app shell: the start sequence that builds the main window beside a tray, the theme
 * each role gets, the first screen of the desktop and phone roots, and the navigator stack.
 * StartFixture passes a fake tray backend, a fake clock and a window manager to runStartSequence,
 * with a label as the first screen. Advancing the fake clock drives the delayed show. The
 * tray-failure case sets an error on the fake backend before start.
 */
#include "fake_clock.h"
#include "fake_tray.h"
#include "log_capture.h"
#include "ui/desktop/main.h"
#include "ui/desktop/server_screen.h"
#include "desktop/tray_service.h"
#include "ui/tarnwick_app.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/theme.h"
#include "platform/window_manager.h"

#include <memory>
#include <QLabel>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

struct StartFixture {
    StartFixture()
        : tray(TrayService::Options{trayBackend, &windows, &clock, [this](int c) { exits << c; }, [](int) {}})
    {
    }
    TarnwickApp *start(const QString &icon = QStringLiteral(":/assets/images/TW_LOGO.png"))
    {
        StartContext context;
        context.windowManager = &windows;
        context.tray = &tray;
        context.clock = &clock;
        // A path that fails to load is logged, and the window still opens without an icon.
        context.windowIcon = icon;
        // A plain first screen: no server needed to check the sequence.
        context.createRoot = [] {
            return new TarnwickApp(false, [] {
                auto *page = new QLabel(QStringLiteral("first screen"));
                page->setObjectName(QStringLiteral("firstScreen"));
                return page;
            });
        };
        // Returns the root at once; the window only shows after initialShowDelayMs on the fake
        // clock.
        return runStartSequence(context);
    }

    FakeClock clock;
    WindowManager windows;
    // Kept as a raw pointer so a test can set error strings on the backend after the tray is
    // built.
    FakeTrayBackend *trayBackend = new FakeTrayBackend;
    QList<int> exits;
    // Declared last because its initializer uses trayBackend, windows, clock and exits, and
    // members are built in declaration order.
    TrayService tray;
};

} // namespace

class TstAppShell : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initResources(); }

    void startSequenceShowsWindowAfterTwoSeconds()
    {
        LogCapture log;
        StartFixture f;
        TarnwickApp *root = f.start();
        QVERIFY(root);
        QVERIFY(f.tray.isInitialized());
        QVERIFY(log.contains(QStringLiteral("TrayService: Initialization complete")));
        MainWindow *window = f.windows.window();
        QVERIFY(window);
        QCOMPARE(window->windowTitle(), QStringLiteral("Tarnwick"));
        QVERIFY(!window->windowIcon().isNull());
        QCOMPARE(root->window(), window);
        QVERIFY(window->findChild<QLabel *>(QStringLiteral("firstScreen")));

        QVERIFY(!window->isVisible());
        // At 1999 ms the window is still hidden; the extra 1 ms reaches 2000 and shows it.
        f.clock.advance(1999);
        QVERIFY(!window->isVisible());
        f.clock.advance(1);
        QVERIFY(window->isVisible());
        QVERIFY(!log.contains(QStringLiteral("Failed to set window icon")));
    }

    void failingWindowIconIsLoggedAndWindowStillOpens()
    {
        LogCapture log;
        StartFixture f;
        f.start(QStringLiteral(":/assets/images/missing.png"));
        QVERIFY(log.contains(QStringLiteral("Failed to set window icon: could not load image :/assets/images/missing.png")));
        QVERIFY(f.windows.window()->windowIcon().isNull());
        f.clock.advance(initialShowDelayMs);
        QVERIFY(f.windows.isVisible());
    }

    void windowShowsEvenWhenTheTrayFails()
    {
        LogCapture log;
        StartFixture f;
        // A failing setContextMenu fails the tray's initialization, yet the window still shows and
        // nothing exits.
        f.trayBackend->menuError = QStringLiteral("no tray host");
        f.start();
        QVERIFY(!f.tray.isInitialized());
        QVERIFY(log.contains(QStringLiteral("TrayService: Failed to initialize: no tray host")));
        f.clock.advance(initialShowDelayMs);
        QVERIFY(f.windows.isVisible());
        QVERIFY(f.exits.isEmpty());
    }

    void rootForEachRole_data()
    {
        QTest::addColumn<bool>("isMobile");
        QTest::addColumn<QColor>("page");
        QTest::addColumn<QColor>("card");
        QTest::addColumn<QColor>("button");
        QTest::addColumn<QSize>("buttonPadding");
        QTest::addColumn<bool>("dark");
        // The light desktop row and the dark phone row; the checks below pick the expected colors
        // from dark.
        QTest::newRow("desktop") << false << QColor("#F6F8FB") << QColor("#FFFFFF") << QColor("#00B4D8")
                                 << QSize(24, 14) << false;
        QTest::newRow("phone") << true << QColor("#0F0F1A") << QColor("#1C1C2E") << QColor("#D400BB")
                               << QSize(32, 14) << true;
    }
    void rootForEachRole()
    {
        QFETCH(bool, isMobile);
        QFETCH(QColor, page);
        QFETCH(QColor, card);
        QFETCH(QColor, button);
        QFETCH(QSize, buttonPadding);
        QFETCH(bool, dark);
        TarnwickApp root(isMobile, [] { return new QLabel(QStringLiteral("screen")); });
        QCOMPARE(root.isMobile(), isMobile);
        QCOMPARE(root.windowTitle(), QStringLiteral("Tarnwick"));
        QCOMPARE(root.locale().name(), QStringLiteral("en_US"));
        const AppTheme &t = root.theme();
        QCOMPARE(t.dark, dark);
        QCOMPARE(t.scheme.dark, dark);
        QCOMPARE(t.pageBackground, page);
        QCOMPARE(t.titleBarBackground, page);
        QCOMPARE(t.titleBarText, dark ? QColor(Qt::white) : QColor("#1A2233"));
        QCOMPARE(t.titleBarElevation, 0);
        QCOMPARE(t.cardColor, card);
        QCOMPARE(t.cardRadius, 16);
        QCOMPARE(t.cardElevation, 0);
        // Only the light theme has a card border; the dark one gets an invalid QColor.
        QCOMPARE(t.cardBorder, dark ? QColor() : QColor("#E4E9F0"));
        QCOMPARE(t.buttonBackground, button);
        QCOMPARE(t.buttonText, QColor(Qt::white));
        QCOMPARE(t.buttonRadius, 12);
        QCOMPARE(t.buttonPadding, buttonPadding);
        QCOMPARE(t.raisedButtons, dark);
        QCOMPARE(t.animationMs, 200);
        QCOMPARE(t.sliderActive, dark ? QColor("#00B4D8") : QColor());
        QCOMPARE(t.sliderInactive, dark ? QColor("#3A3A5C") : QColor());
        QCOMPARE(t.sliderThumb, dark ? QColor("#D400BB") : QColor());
        QCOMPARE(t.dialogBackground, dark ? QColor() : QColor(Qt::white));
        // The page really is painted in the theme's background.
        root.resize(200, 200);
        const QImage image = root.grab().toImage();
        // In a 200×200 grab, the bottom-right pixel at (199, 199) must be the page background.
        QCOMPARE(QColor(image.pixel(199, 199)), page);
    }

    void desktopRootStartsAtTheServerScreen()
    {
        // Destroyed before the event loop runs, so its server never binds.
        std::unique_ptr<TarnwickApp> root(createDesktopRoot());
        QVERIFY(!root->isMobile());
        auto *screen = qobject_cast<ServerScreen *>(root->navigator()->current());
        QVERIFY(screen);
        QCOMPARE(root->navigator()->depth(), 1);
        // The screen draws the session the root made and holds; it made none itself.
        auto *session = root->findChild<DesktopSessionApi *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(session);
        QCOMPARE(screen->session(), session);
        QVERIFY(screen->findChildren<DesktopSessionApi *>().isEmpty());
    }

    void phoneRootStartsAtItsRegisteredScreen()
    {
        TarnwickApp::setPhoneFirstScreen([] {
            auto *splash = new QLabel(QStringLiteral("splash"));
            splash->setObjectName(QStringLiteral("splash"));
            return splash;
        });
        TarnwickApp root(true);
        QCOMPARE(root.navigator()->current()->objectName(), QStringLiteral("splash"));
        // The factory is static; clearing it keeps this registration out of later tests.
        TarnwickApp::setPhoneFirstScreen({});
    }

    void navigatorPushReplacePop()
    {
        Navigator nav;
        nav.resize(100, 100);
        nav.show();
        auto *a = new QLabel("a");
        auto *b = new QLabel("b");
        auto *c = new QLabel("c");
        nav.push(a);
        nav.push(b);
        QCOMPARE(nav.current(), b);
        // The QPointer clears itself once b is deleted.
        QPointer<QLabel> gone = b;
        // The top page is swapped, so depth stays 2, and b is deleted later rather than at once,
        // hence the polling QTRY_VERIFY.
        nav.replace(c, 50);
        QCOMPARE(nav.current(), c);
        QCOMPARE(nav.depth(), 2);
        QTRY_VERIFY(gone.isNull());
        QVERIFY(nav.pop());
        QCOMPARE(nav.current(), a);
        // Popping the last page fails and leaves a as current.
        QVERIFY(!nav.pop());
    }
};

QTEST_MAIN(TstAppShell)
#include "tst_app_shell.moc"
