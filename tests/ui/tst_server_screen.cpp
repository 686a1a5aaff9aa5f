#include "fake_clock.h"
#include "fake_tray.h"
#include "log_capture.h"
#include "ui/desktop/main.h"
#include "platform/preferences_store.h"
#include "ui/desktop/server_screen.h"
#include "desktop/auto_start_service.h"
#include "platform/cursor_service.h"
#include "desktop/data_usage.h"
#include "desktop/tray_service.h"
#include "ui/tarnwick_app.h"
#include "test_helpers.h"
#include "ui/widgets/app_dialog.h"
#include "ui/widgets/card.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/snack_bar.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/status_light.h"
#include "ui/widgets/switch_tile.h"
#include "platform/window_manager.h"

#include <QClipboard>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUdpSocket>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

// Counts registrations on top of the real XDG backend.
class CountingAutoStart final : public AutoStartBackend {
public:
    explicit CountingAutoStart(const QString &dir) : m_real(dir) {}
    void setup(const QString &n, const QString &p) override { m_real.setup(n, p); }
    bool isRegistered(QString *e) const override { return m_real.isRegistered(e); }
    QString registerApp() override { ++registrations; return m_real.registerApp(); }
    QString unregisterApp() override { ++removals; return m_real.unregisterApp(); }
    QString entryPath() const { return m_real.entryPath(); }
    int registrations = 0;
    int removals = 0;

private:
    XdgAutoStartBackend m_real;
};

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

// One console over a real input server on loopback ports, with a fake clock,
// in-memory settings, a temporary autostart folder and a fake tray.
struct ScreenFixture {
    ScreenFixture() : tray(TrayService::Options{trayBackend, &windows, &clock, [this](int c) { exits << c; },
                                                [this](int c) { forced << c; }})
    {
        const QList<quint16> ports = freePorts(3);
        controlPort = ports[0];
        eventPort = ports[1];
        discoveryPort = ports[2];
        autoStart = std::make_unique<CountingAutoStart>(dir.path() + "/autostart");
    }

    ServerScreen *create()
    {
        ServerScreen::Dependencies d;
        d.serverOptions.controlPort = controlPort;
        d.serverOptions.eventPort = eventPort;
        d.serverOptions.bindAddress = QHostAddress::LocalHost;
        d.serverOptions.interfaceAddresses = [this] { return interfaces; };
        d.discoveryPort = discoveryPort;
        d.clock = &clock;
        d.dataUsage = &usage;
        d.preferences = &prefs;
        d.autoStart = autoStart.get();
        d.tray = &tray;
        d.dispatchEvent = [this](const MouseEvent &e) { events << e; };
        d.releaseInput = [this] { events << MouseEvent{QStringLiteral("<release>")}; };
        d.openUrl = [this](const QUrl &u) {
            opened << u;
            return true;
        };
        startupDone = false;
        // Inside the desktop root, so it wears the desktop theme.
        root = std::make_unique<TarnwickApp>(false, [d] { return new ServerScreen(d); });
        screen = qobject_cast<ServerScreen *>(root->navigator()->current());
        QObject::connect(screen, &ServerScreen::startupFinished, [this] { startupDone = true; });
        root->resize(600, 1500);
        root->show();
        return screen;
    }

    void destroyScreen()
    {
        root.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Lets real sockets and the fake clock move until pred holds.
    template<typename Pred>
    bool runUntil(Pred pred, int maxSteps = 600)
    {
        for (int i = 0; i < maxSteps; ++i) {
            QCoreApplication::processEvents();
            if (pred())
                return true;
            clock.advance(25);
            QTest::qWait(1);
        }
        return pred();
    }

    bool startUp()
    {
        create();
        return runUntil([this] { return startupDone; });
    }

    // A phone: the TCP handshake; answers what the server wrote back.
    QByteArray handshake()
    {
        phone = std::make_unique<QTcpSocket>();
        phone->connectToHost(QHostAddress::LocalHost, controlPort);
        if (!runUntil([this] { return phone->state() == QAbstractSocket::ConnectedState; }))
            return {};
        phone->write("TW_HELLO:1");
        QByteArray answer;
        runUntil([&] {
            answer += phone->readAll();
            return !answer.isEmpty() && screen->server()->state() == ServerState::clientConnected;
        });
        return answer;
    }

    template<typename T>
    T *find(const char *name) const
    {
        return screen->findChild<T *>(QString::fromLatin1(name));
    }
    bool shown(const char *name) const
    {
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

    void click(const char *name) { QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton); }

    FakeClock clock;
    MemoryPreferencesStore prefs;
    QTemporaryDir dir;
    std::unique_ptr<CountingAutoStart> autoStart;
    DataUsage usage{&clock};
    WindowManager windows;
    FakeTrayBackend *trayBackend = new FakeTrayBackend;
    QList<int> exits;
    QList<int> forced;
    TrayService tray;
    QList<QList<QHostAddress>> interfaces{{QHostAddress(QHostAddress::LocalHost)}};
    QList<MouseEvent> events;
    QList<QUrl> opened;
    quint16 controlPort = 0;
    quint16 eventPort = 0;
    quint16 discoveryPort = 0;
    bool startupDone = false;
    std::unique_ptr<QTcpSocket> phone;
    std::unique_ptr<TarnwickApp> root;
    QPointer<ServerScreen> screen;
};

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

    void loadingSpinnerUntilSettingsAreLoaded()
    {
        ScreenFixture f;
        f.create();
        QVERIFY(f.screen->isLoading());
        QVERIFY(f.shown("loadingSpinner"));
        QVERIFY(!f.shown("body"));
        QVERIFY(!f.screen->settings());
        QCOMPARE(f.screen->server()->state(), ServerState::stopped);
        // Header is there from the first frame.
        QCOMPARE(f.text("title"), QStringLiteral("Tarnwick"));
        QCOMPARE(f.text("subtitle"), QStringLiteral("PC Server"));

        QVERIFY(f.runUntil([&] { return f.startupDone; }));
        QVERIFY(!f.screen->isLoading());
        QVERIFY(!f.shown("loadingSpinner"));
        QVERIFY(f.shown("body"));
        QVERIFY(f.shown("optionsCard"));
        QCOMPARE(f.screen->server()->state(), ServerState::waitingForClient);
        // First run: every setting at its default.
        QCOMPARE(*f.screen->settings(), ServerSettings{});
        QVERIFY(f.find<SwitchTile>("cursorSwitch")->isOn());
        QVERIFY(!f.find<SwitchTile>("startAtLoginSwitch")->isOn());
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
        for (int i = 1; i <= 5; ++i)
            QCOMPARE(f.text(QStringLiteral("quickSetupLine%1").arg(i).toLatin1().constData()),
                     ServerScreen::quickSetupLines().at(i - 1));
        QCOMPARE(ServerScreen::quickSetupLines().last(),
                 QStringLiteral("Tap Connect — your phone becomes a trackpad instantly"));
        // The column is at most 520 wide, centred.
        QWidget *column = f.find<QWidget>("body")->parentWidget();
        QVERIFY(column->width() <= 520);
        f.root->resize(1200, 1500);
        QCoreApplication::processEvents();
        QCOMPARE(column->width(), 520);
        const int left = column->mapTo(f.screen, QPoint(0, 0)).x();
        QVERIFY(qAbs(left - (f.screen->width() - 520) / 2) <= 2);
    }

    void statusFollowsServerLive_data()
    {
        QTest::addColumn<ServerState>("state");
        QTest::addColumn<QColor>("light");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<bool>("startShown");
        QTest::addColumn<QString>("activity");
        QTest::newRow("stopped") << ServerState::stopped << QColor("#5B6B7C") << "Server stopped"
                                 << "Tap Start to begin" << true << "Idle";
        QTest::newRow("starting") << ServerState::starting << QColor("#C77700") << "Starting…" << "Opening ports"
                                  << false << "Idle";
        QTest::newRow("waitingForClient") << ServerState::waitingForClient << QColor("#00B4D8")
                                          << "Waiting for phone" << "Open Tarnwick on your phone" << false << "Idle";
        QTest::newRow("clientConnected") << ServerState::clientConnected << QColor("#2E9E5B") << "Phone connected"
                                         << "127.0.0.1" << false << "Active";
        QTest::newRow("error") << ServerState::error << QColor("#D64545") << "Error"
                               << "Port 52001 is still in use.\nWait a few seconds and tap Restart, or reboot the app."
                               << true << "Idle";
    }
    void statusFollowsServerLive()
    {
        QFETCH(ServerState, state);
        QFETCH(QColor, light);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(bool, startShown);
        QFETCH(QString, activity);

        // Every notification of the server is checked against what the
        // screen shows at that moment, through a whole life: start, phone,
        // stop, and a start against a busy port.
        ScreenFixture f;
        f.create();
        QMap<ServerState, Snapshot> seen;
        QObject::connect(f.screen->server(), &ServerService::changed,
                         [&] { seen[f.screen->server()->state()] = f.snapshot(); });
        QVERIFY(f.runUntil([&] { return f.startupDone; }));
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        f.click("stopButton");
        QVERIFY(f.runUntil([&] { return f.screen->server()->state() == ServerState::stopped; }));
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, f.controlPort));
        f.click("startButton");
        QVERIFY(f.runUntil([&] { return f.screen->server()->state() == ServerState::error; }));

        QVERIFY2(seen.contains(state), qPrintable(serverStateName(state)));
        const Snapshot s = seen.value(state);
        QCOMPARE(s.light, light);
        QCOMPARE(s.title, title);
        QCOMPARE(s.subtitle, subtitle);
        QCOMPARE(s.start, startShown);
        QCOMPARE(s.stop, !startShown);
        QCOMPARE(s.restart, !startShown);
        QVERIFY(s.quit);
        QCOMPARE(s.activity, activity);
    }

    void lightIsPaintedInItsColour()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        auto *light = f.find<StatusLight>("statusLight");
        const QImage image = light->grab().toImage();
        QCOMPARE(QColor(image.pixel(image.width() / 2, image.height() / 2)), QColor("#2E9E5B"));
        auto *activity = f.find<QLabel>("activityValue");
        QCOMPARE(activity->palette().color(QPalette::WindowText), QColor("#2E9E5B"));
    }

    void handshakeAnswersWithHostName()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QCOMPARE(f.handshake(), ("TW_OK:" + QHostInfo::localHostName()).toUtf8());
        // The statistics card shows the meter's figures.
        QVERIFY(f.runUntil([&] { return f.text("receivedValue") == f.usage.received(); }));
        f.clock.advance(600);
        f.phone->write("x");
        QVERIFY(f.runUntil([&] { return f.usage.receivedBytes() == 11; }));
        QCOMPARE(f.text("receivedValue"), QStringLiteral("11 B"));
        QCOMPARE(f.text("sentValue"), DataUsage::formatBytes(6 + QHostInfo::localHostName().toUtf8().size()));
    }

    void discoveryResponderFollowsTheServer()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QUdpSocket phone;
        QVERIFY(phone.bind(QHostAddress::LocalHost, 0));
        auto probe = [&]() -> QJsonObject {
            phone.writeDatagram("TW_DISCOVER", QHostAddress::LocalHost, f.discoveryPort);
            if (!f.runUntil([&] { return phone.hasPendingDatagrams(); }))
                return {};
            const QByteArray reply = phone.receiveDatagram().data();
            if (!reply.startsWith("TW_SERVER:"))
                return {};
            return QJsonDocument::fromJson(reply.mid(10)).object();
        };
        QCOMPARE(probe().value("running").toBool(false), true);
        auto stopping = f.screen->server()->stop();
        QVERIFY(f.runUntil([&] { return f.screen->server()->state() == ServerState::stopped; }));
        QCOMPARE(probe().value("running").toBool(true), false);
    }

    void addressShownOnlyWhenUsable_data()
    {
        QTest::addColumn<QList<QList<QHostAddress>>>("interfaces");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("copyButton");
        QTest::newRow("no interfaces") << QList<QList<QHostAddress>>{} << "—" << false;
        QTest::newRow("loopback only") << QList<QList<QHostAddress>>{{QHostAddress(QHostAddress::LocalHost)}}
                                       << "127.0.0.1" << true;
    }
    void addressShownOnlyWhenUsable()
    {
        QFETCH(QList<QList<QHostAddress>>, interfaces);
        QFETCH(QString, shown);
        QFETCH(bool, copyButton);
        ScreenFixture f;
        f.interfaces = interfaces;
        QVERIFY(f.startUp());
        QCOMPARE(f.text("ipText"), shown);
        QCOMPARE(f.shown("copyIpButton"), copyButton);
    }

    void copyIpPutsAddressOnClipboard()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QGuiApplication::clipboard()->clear();
        f.click("copyIpButton");
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("127.0.0.1"));
        SnackBar *snack = f.screen->snackBar();
        QVERIFY(snack->isVisible());
        QCOMPARE(snack->text(), QStringLiteral("IP address copied"));
        QCOMPARE(snack->background(), QColor("#0093B0"));
        f.clock.advance(1999);
        QVERIFY(snack->isVisible());
        f.clock.advance(1);
        QVERIFY(!snack->isVisible());
    }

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
        QVERIFY(f.runUntil([&] { return dialog.isNull(); }));
        f.clock.advance(5000);
        QCoreApplication::processEvents();
        QVERIFY(f.exits.isEmpty());
        QVERIFY(f.forced.isEmpty());
        QVERIFY(!f.trayBackend->destroyed);
        QCOMPARE(f.screen->server()->state(), ServerState::waitingForClient);
        // Still serving.
        QVERIFY(f.handshake().startsWith("TW_OK:"));
    }

    void confirmedQuitStopsAndExits()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.click("quitButton");
        QPointer<AppDialog> dialog = f.screen->openDialog();
        QVERIFY(dialog);
        QTest::mouseClick(dialog->button(QStringLiteral("quit")), Qt::LeftButton);
        QCOMPARE(f.exits, QList<int>{0});
        QVERIFY(f.trayBackend->destroyed);
        QVERIFY(f.runUntil([&] { return f.screen->server()->state() == ServerState::stopped; }));
        f.clock.advance(3000);
        QCOMPARE(f.forced, QList<int>{0});
    }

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
                              "• If the phone cannot find the server, tap Connect by IP and enter the address shown "
                              "at the top of this window",
                              "• Connection problems are usually caused by router AP isolation — check your router "
                              "settings",
                              "• Still stuck? Contact support@tarnwick.app"}));
        QCOMPARE(dialog->buttonLabels(), QStringList({"OK"}));
        QCOMPARE(QColor(dialog->grab().toImage().pixel(3, 3)), QColor(Qt::white));
        savePng(dialog, QStringLiteral("help_dialog.png"));
        QTest::mouseClick(dialog->button(QStringLiteral("ok")), Qt::LeftButton);
        QVERIFY(f.runUntil([&] { return dialog.isNull(); }));
    }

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
        QVERIFY(f.runUntil([&] { return about.isNull(); }));
    }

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

        // Once the screen is gone the tray only shows the window.
        f.destroyScreen();
        QVERIFY(!f.tray.hasCallbacks());
        f.trayBackend->choose(QStringLiteral("about"));
        QVERIFY(f.windows.isVisible());
    }

    void inputEventsAreDispatched()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        QUdpSocket udp;
        udp.writeDatagram(TWProtocol::movePacket(3, -2).toUtf8(), QHostAddress::LocalHost, f.eventPort);
        udp.writeDatagram(TWProtocol::clickPacket("right").toUtf8(), QHostAddress::LocalHost, f.eventPort);
        QVERIFY(f.runUntil([&] { return f.events.size() == 2; }));
        QCOMPARE(f.events[0].t, QStringLiteral("m"));
        QCOMPARE(f.events[0].dx, 3.0);
        QCOMPARE(f.events[0].dy, -2.0);
        QCOMPARE(f.events[1].t, QStringLiteral("c"));
        QCOMPARE(f.events[1].btn.value_or(QString()), QStringLiteral("right"));
    }

    void restartGoesThroughStopAndStart()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QList<ServerState> states;
        QObject::connect(f.screen->server(), &ServerService::changed,
                         [&] { states << f.screen->server()->state(); });
        f.click("restartButton");
        QVERIFY(f.runUntil([&] { return states.size() >= 3; }));
        QCOMPARE(states.mid(0, 3),
                 QList<ServerState>({ServerState::stopped, ServerState::starting, ServerState::waitingForClient}));
        QVERIFY(f.handshake().startsWith("TW_OK:"));
    }

    void cursorSwitchSavesTheSetting()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        auto *tile = f.find<SwitchTile>("cursorSwitch");
        QTest::mouseClick(tile->toggle(), Qt::LeftButton);
        QVERIFY(!tile->isOn());
        QCOMPARE(f.prefs.value(ServerSettings::keyUseCustomCursor), QVariant(false));
        QTest::mouseClick(tile, Qt::LeftButton); // the whole row is the switch's target
        QVERIFY(tile->isOn());
        QCOMPARE(f.prefs.value(ServerSettings::keyUseCustomCursor), QVariant(true));
    }

    void startAtLoginFollowsTheSystemAtStart_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("registered");
        QTest::newRow("removed outside the app") << true << false;
        QTest::newRow("registered outside the app") << false << true;
        QTest::newRow("in agreement") << true << true;
    }
    void startAtLoginFollowsTheSystemAtStart()
    {
        QFETCH(bool, stored);
        QFETCH(bool, registered);
        ScreenFixture f;
        f.prefs.setValue(ServerSettings::keyStartAtLogin, stored);
        if (registered)
            QCOMPARE(QCoro::waitFor(AutoStartService::enable(f.autoStart.get())), QString());
        QVERIFY(f.startUp());
        QCOMPARE(f.find<SwitchTile>("startAtLoginSwitch")->isOn(), registered);
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(registered));
    }

    void startAtLoginSwitch()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        auto *tile = f.find<SwitchTile>("startAtLoginSwitch");
        emit tile->toggleRequested(true);
        emit tile->toggleRequested(true);
        QVERIFY(tile->isOn());
        QCOMPARE(f.autoStart->registrations, 1);
        QVERIFY(QFile::exists(f.autoStart->entryPath()));
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(true));

        // Off through a real click.
        QTest::mouseClick(tile->toggle(), Qt::LeftButton);
        QVERIFY(f.runUntil([&] { return !tile->isOn(); }));
        QVERIFY(!QFile::exists(f.autoStart->entryPath()));
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(false));

        // The same preferences and system entry, the next time the app starts.
        emit tile->toggleRequested(true);
        f.destroyScreen();
        QFile::remove(f.autoStart->entryPath()); // removed by the user while the app was gone
        QVERIFY(f.startUp());
        QVERIFY(!f.find<SwitchTile>("startAtLoginSwitch")->isOn());
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(false));
    }

    void startAtLoginFailureKeepsTheSwitch()
    {
        ScreenFixture f;
        // A file where the autostart folder should be: registering fails.
        QFile blocker(f.dir.path() + "/autostart");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(f.startUp());
        const int writes = f.prefs.writeCount();
        auto *tile = f.find<SwitchTile>("startAtLoginSwitch");
        QTest::mouseClick(tile->toggle(), Qt::LeftButton);
        QVERIFY(f.runUntil([&] { return f.screen->snackBar()->isVisible(); }));
        QCOMPARE(f.screen->snackBar()->text(), QStringLiteral("Could not update startup setting"));
        QCOMPARE(f.screen->snackBar()->background(), QColor("#D64545"));
        QVERIFY(!tile->isOn());
        QCOMPARE(f.prefs.writeCount(), writes);
        QCOMPARE(f.prefs.value(ServerSettings::keyStartAtLogin), QVariant(false));
    }

    void phoneConnectedBeforeTheSelfProbeStays()
    {
        // A phone that connects right after the server starts is not cut
        // off by the screen's own probe of its port.
        LogCapture log;
        ScreenFixture f;
        f.create();
        QVERIFY(f.runUntil([&] { return f.screen->server()->state() == ServerState::waitingForClient; }));
        QVERIFY(!f.startupDone);
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        QVERIFY(f.runUntil([&] { return f.startupDone && log.count("TW Server: TCP connection from") == 2; }, 2000));
        QUdpSocket udp;
        udp.writeDatagram(TWProtocol::clickPacket("left").toUtf8(), QHostAddress::LocalHost, f.eventPort);
        QVERIFY(f.runUntil([&] { return f.events.size() == 1; }, 2000));
        QCOMPARE(f.events[0].t, QStringLiteral("c"));
        QCOMPARE(f.screen->server()->state(), ServerState::clientConnected);
        QCOMPARE(f.text("statusTitle"), QStringLiteral("Phone connected"));
        QVERIFY(!log.contains("dropping old"));
    }

    void selfProbeLeavesTheErrorAlone()
    {
        // Another program holds the event port: the server ends in error, and
        // the probe that follows must not make it look ready for a phone.
        ScreenFixture f;
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::LocalHost, f.eventPort));
        f.create();
        QVERIFY(f.runUntil([&] { return f.startupDone; }, 2000));
        QCOMPARE(f.screen->server()->state(), ServerState::error);
        // A connection after the probe is refused: no phone can "connect".
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, f.controlPort);
        QVERIFY(f.runUntil([&] { return late.error() == QAbstractSocket::ConnectionRefusedError; }, 2000));
        QCOMPARE(f.screen->server()->state(), ServerState::error);
        QCOMPARE(f.text("statusTitle"), QStringLiteral("Error"));
        QVERIFY(f.shown("startButton"));
    }

    void heldInputLetGoWhenThePhoneLeaves()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.handshake().startsWith("TW_OK:"));
        QUdpSocket udp;
        udp.writeDatagram(TWProtocol::buttonDownPacket.toUtf8(), QHostAddress::LocalHost, f.eventPort);
        QVERIFY(f.runUntil([&] { return f.events.size() == 1; }));
        f.phone->write("TW_BYE");
        QVERIFY(f.runUntil([&] { return f.events.size() == 2; }));
        QCOMPARE(f.events[0].t, QStringLiteral("d"));
        QCOMPARE(f.events[1].t, QStringLiteral("<release>"));
        QCOMPARE(f.screen->server()->state(), ServerState::waitingForClient);
    }

    void tearDownReleasesEverything()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        QVERIFY(f.tray.hasCallbacks());
        f.destroyScreen();
        QVERIFY(!f.tray.hasCallbacks());
        // The program may be ending: whatever the phone held is let go.
        QCOMPARE(f.events.size(), 1);
        QCOMPARE(f.events[0].t, QStringLiteral("<release>"));
        QTcpServer again;
        QVERIFY(f.runUntil([&] { return again.listen(QHostAddress::LocalHost, f.controlPort); }));
    }

    void screenshots()
    {
        ScreenFixture f;
        QVERIFY(f.startUp());
        f.root->resize(600, 1560);
        QCoreApplication::processEvents();
        const QString waiting = savePng(f.root.get(), QStringLiteral("server_screen_waiting.png"));
        QVERIFY(f.handshake().startsWith("TW_OK:"));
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
