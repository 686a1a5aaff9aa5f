/*
 * Runs the whole desktop root, a TarnwickApp showing a ServerScreen over a DesktopSession, against
 * a local UpdateHttpServer to test the update check, the offer and result dialogs, the download
 * row and the installer hand-off. Fixture binds the session to free loopback ports and points its
 * update service at the server. It records installer launches, opened URLs and exit codes instead
 * of acting on them. Tests set server responses, call startUp to wait for startupFinished, then
 * press dialog buttons by key and inspect widgets by object name. runUntil alternates real event
 * processing with fake clock steps, because HTTP needs real time while timeouts follow the fake
 * clock; shot saves widget grabs as PNGs.
 */
#include "fake_clock.h"
#include "fake_tray.h"
#include "log_capture.h"
#include "ui/desktop/main.h"
#include "platform/preferences_store.h"
#include "core/product.h"
#include "ui/desktop/update_row.h"
#include "ui/desktop/server_screen.h"
#include "desktop/auto_start_service.h"
#include "desktop/desktop_session.h"
#include "desktop/data_usage.h"
#include "desktop/mouse_controller.h"
#include "desktop/tray_service.h"
#include "ui/tarnwick_app.h"
#include "test_helpers.h"
#include "update_http_server.h"
#include "update_test_util.h"
#include "ui/widgets/app_dialog.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/theme.h"
#include "platform/window_manager.h"

#include <QCryptographicHash>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

// Each of the n bytes is drawn uniformly from 0–255, so packages differ between runs and a digest
// mismatch cannot pass by chance. Qt::Uninitialized skips zero-filling because every byte is
// written.
QByteArray randomBytes(int n)
{
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char(QRandomGenerator::global()->bounded(256));
    return out;
}

// Images go to TW_SHOTS_DIR when that variable is set and to the working directory otherwise. The
// directory is created if needed, and the path is returned whether or not the save succeeded.
QString shot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariableIsSet("TW_SHOTS_DIR") ? qEnvironmentVariable("TW_SHOTS_DIR")
                                                                  : QDir::currentPath();
    QDir().mkpath(dir);
    const QString path = dir + u'/' + name;
    w->grab().save(path);
    return path;
}

// The file name at the end of this path is the name the downloaded package gets inside the update
// folder, as downloadVerifyAndInstall checks.
const QString kPackagePath = QStringLiteral("/files/tarnwick_1.2.0_amd64.deb");

// One console in the desktop root over loopback ports, its update service
// pointed at a local HTTP server, with a fake clock, fake tray and a launcher
// that records instead of opening installers.
struct Fixture {
    // Both exit callbacks append to the same list, so exits records normal and forced exits alike.
    // trayBackend, windows and clock are declared before tray and are therefore built before it.
    Fixture() : tray(TrayService::Options{trayBackend, &windows, &clock, [this](int c) { exits << c; },
                                          [this](int c) { exits << c; }})
    {
        QVERIFY2(http.listen(), "cannot listen on 127.0.0.1");
    }

    // Values are spliced into the JSON unescaped, so they must not contain quotes or backslashes.
    // For example, serveManifest("1.2.0") serves {"version":"1.2.0","urls":{"linux":"<package
    // url>"},"sha256":{"linux":""}}. The notes key is added only when notes are given.
    void serveManifest(const QByteArray &version, const QByteArray &notes = {}, const QByteArray &digest = {})
    {
        QByteArray json = "{\"version\":\"" + version + "\",\"urls\":{\"linux\":\""
            + http.url(kPackagePath).toEncoded() + "\"},\"sha256\":{\"linux\":\"" + digest + "\"}";
        if (!notes.isEmpty())
            json += ",\"notes\":\"" + notes + "\"";
        json += "}";
        http.setResponse(UpdateService::manifestPath, {200, json});
    }

    // A package and the manifest that names it with its digest.
    void servePackage(const QByteArray &data, bool withLength = true, qint64 holdAfter = -1,
                      const QByteArray &digest = {})
    {
        // holdAfter is passed to the server with the body; downloadShowsProgress uses 84000 of
        // 200000 bytes and expects progress to settle at 42%. A given digest replaces the real
        // SHA-256 hex so the check can be made to fail.
        http.setResponse(kPackagePath, {200, data, withLength, holdAfter});
        serveManifest("1.2.0", "Smoother scrolling.",
                      digest.isEmpty() ? QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() : digest);
    }

    ServerScreen *create(QUrl base = {})
    {
        // Three distinct free ports serve control, events and discovery. The web remote gets port
        // 0, and a single localhost address is reported as the only interface.
        const QList<quint16> ports = freePorts(3);
        DesktopSession::Options o;
        o.serverOptions.controlPort = ports[0];
        o.serverOptions.eventPort = ports[1];
        o.serverOptions.bindAddress = QHostAddress::LocalHost;
        o.serverOptions.interfaceAddresses = [] { return QList<QList<QHostAddress>>{{QHostAddress(QHostAddress::LocalHost)}}; };
        o.webRemotePort = 0;
        o.discoveryPort = ports[2];
        o.dataUsage = &usage;
        o.preferences = &prefs;
        o.autoStart = &autoStart;
        o.controller = &controller;
        o.clock = &clock;
        // An empty base means the local server; startUpWithoutNews passes a port where nothing
        // listens.
        o.updateOptions.baseUrl = base.isEmpty() ? http.baseUrl() : base;
        o.updateOptions.platform = UpdatePlatform::linuxDesktop;
        o.updateOptions.launcher = &launcher;
        o.updateOptions.tempDir = temp.path();
        session = std::make_unique<DesktopSession>(std::move(o));
        ServerScreen::Dependencies d;
        d.clock = &clock;
        d.tray = &tray;
        d.openUrl = [this](const QUrl &u) {
            opened << u;
            return true;
        };
        // The factory copies the dependencies and reaches the session through this, so the session
        // must exist before the root creates its first screen.
        root = std::make_unique<TarnwickApp>(false, [this, d] { return new ServerScreen(*session, d); });
        screen = qobject_cast<ServerScreen *>(root->navigator()->current());
        // Connected before startSessionSoon so a startupFinished emitted early is not missed.
        QObject::connect(screen, &ServerScreen::startupFinished, [this] { startupDone = true; });
        // The tall size fits the whole screen, so the cards and rows under test can be visible and
        // grabbed.
        root->resize(600, 1500);
        root->show();
        startSessionSoon(*session);
        return screen;
    }

    // Lets real sockets and the fake clock move until pred holds.
    template<typename Pred>
    bool runUntil(Pred pred, int maxSteps = 1200)
    {
        // Each step processes events, tests pred, then moves the fake clock 25 ms and waits 2 real
        // ms. The default 1200 steps cover up to 30 s of fake time, and pred gets one final check
        // after the loop.
        for (int i = 0; i < maxSteps; ++i) {
            QCoreApplication::processEvents();
            if (pred())
                return true;
            clock.advance(25);
            QTest::qWait(2); // stays: the real HTTP exchange needs real time between steps
        }
        return pred();
    }

    bool initTray()
    {
        // A coroutine lambda awaits initialisation and returns the flag, so waitFor can hand the
        // result back to a plain caller.
        return QCoro::waitFor([](TrayService &t) -> QCoro::Task<bool> {
            co_await t.initialize();
            co_return t.isInitialized();
        }(tray));
    }

    bool startUp(QUrl base = {})
    {
        create(base);
        // True once startupFinished has fired, whether or not the update check succeeded.
        return runUntil([this] { return startupDone; });
    }

    template<typename T>
    T *find(const char *name) const
    {
        return screen->findChild<T *>(QString::fromLatin1(name));
    }
    bool shown(const char *name) const
    {
        QWidget *w = find<QWidget>(name);
        // isVisibleTo(screen) judges visibility within the screen's own tree, and a missing widget
        // counts as not shown.
        return w && w->isVisibleTo(screen);
    }
    AppDialog *dialog() const { return screen->openDialog(); }
    bool dialogTitled(const QString &title) const
    {
        return dialog() && dialog()->isVisible() && dialog()->title() == title;
    }
    void choose(const QString &key)
    {
        // A missing button fails the test with the key as the message.
        QPushButton *b = dialog()->button(key);
        QVERIFY2(b, qPrintable(key));
        QTest::mouseClick(b, Qt::LeftButton);
    }
    QStringList updateFolders() const
    {
        // Only tw_update* directories count, so tests can check that a failed or cancelled
        // download leaves none behind.
        return QDir(temp.path()).entryList({QStringLiteral("tw_update*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    UpdateHttpServer http;
    QTemporaryDir temp;
    QTemporaryDir config;
    FakeClock clock;
    MemoryPreferencesStore prefs;
    // config is declared above so its path exists when this member is built; likewise clock
    // precedes usage and controller.
    XdgAutoStartBackend autoStart{config.path() + QStringLiteral("/autostart")};
    DataUsage usage{&clock};
    MouseController controller{nullptr, &clock}; // no backend: input goes nowhere
    WindowManager windows;
    FakeTrayBackend *trayBackend = new FakeTrayBackend;
    QList<int> exits;
    TrayService tray;
    RecordingLauncher launcher;
    QList<QUrl> opened;
    bool startupDone = false;
    std::unique_ptr<DesktopSession> session; // outlives the screen, as in the program
    // Declared after session, so it is destroyed before the session it uses.
    std::unique_ptr<TarnwickApp> root;
    QPointer<ServerScreen> screen;
};

} // namespace

class TstUpdateScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { initResources(); }

    void silentServerHoldsTheStartUp()
    {
        // The update server takes the request and never answers: the loading
        // spinner stays and the input server waits until the check gives up.
        Fixture f;
        // The server accepts the request but never answers.
        f.http.setSilent(true);
        f.create();
        QTRY_VERIFY_WITH_TIMEOUT(!f.http.requests().isEmpty(), 10000);
        QCOMPARE(f.http.requests().first(), UpdateService::manifestPath);
        QTest::qWait(50); // stays: the client sees the request leave before time moves
        // 9000 ms of fake time still leaves the check pending, and the input server stays stopped
        // meanwhile.
        f.clock.advance(9000);
        QVERIFY(f.screen->isLoading());
        QVERIFY(f.shown("loadingSpinner"));
        QCOMPARE(f.screen->session()->state(), ServerState::stopped);
        QVERIFY(f.screen->updateState().checking);

        // Moving the fake clock further lets the check give up, which finishes start-up and starts
        // the server.
        QVERIFY(f.runUntil([&] { return f.startupDone; }));
        QVERIFY(!f.screen->isLoading());
        QCOMPARE(f.screen->session()->state(), ServerState::waitingForClient);
        // Silent: no dialog about the failure, no update row.
        QVERIFY(!f.dialog());
        QCOMPARE(f.screen->updateState().lastResult->status, UpdateCheckResultStatus::error);
        QVERIFY(!f.shown("updateRow"));
        QVERIFY(f.find<QPushButton>("checkUpdatesButton")->isEnabled());
    }

    void startUpWithoutNews_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("nothing listens") << true;
        QTest::newRow("up to date") << false;
    }
    // refused listens on an ephemeral port only to learn a free number; the QTcpServer closes at
    // the end of the block, so the check meets a closed port. Otherwise "v1.0.1" is served, which
    // must be treated as the installed 1.0.1.
    void startUpWithoutNews()
    {
        QFETCH(bool, refused);
        Fixture f;
        QUrl base;
        if (refused) {
            QTcpServer s;
            QVERIFY(s.listen(QHostAddress::LocalHost, 0));
            base = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(s.serverPort()));
        } else {
            f.serveManifest("v1.0.1");
        }
        QVERIFY(f.startUp(base));
        QCOMPARE(f.screen->session()->state(), ServerState::waitingForClient);
        QVERIFY(!f.dialog());
        QVERIFY(!f.shown("updateRow"));
        QCOMPARE(f.screen->updateState().lastResult->status,
                 refused ? UpdateCheckResultStatus::error : UpdateCheckResultStatus::upToDate);
    }

    // A newer version raises a dialog with the installed and offered versions, the notes and two
    // buttons; choosing later keeps the offer on the about card.
    void startUpOffersANewerVersion()
    {
        Fixture f;
        f.serveManifest("1.2.0", "Smoother scrolling.");
        QVERIFY(f.startUp());
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Update available")));
        AppDialog *d = f.dialog();
        QCOMPARE(d->body(), QStringLiteral("Version 1.2.0 is available (you have 1.0.1)."));
        QCOMPARE(d->buttonLabels(), (QStringList{QStringLiteral("Later"), QStringLiteral("Download")}));
        auto *notes = d->findChild<QLabel *>(QStringLiteral("updateNotes"));
        QVERIFY(notes && notes->isVisible());
        QCOMPARE(notes->text(), QStringLiteral("Smoother scrolling."));
        shot(d, QStringLiteral("update_available_dialog.png"));

        // Later: the offer stays on the card.
        f.choose(QStringLiteral("later"));
        QTRY_VERIFY(!f.dialog());
        QVERIFY(f.shown("updateRow"));
        QCOMPARE(f.find<QLabel>("updateText")->text(), QStringLiteral("Version 1.2.0 is available"));
        QVERIFY(f.shown("updateButton"));
        QCOMPARE(f.find<QPushButton>("updateButton")->text(), QStringLiteral("Update"));
        QVERIFY(!f.shown("updateCancelButton"));
        QVERIFY(!f.shown("updateProgressBar"));
        shot(f.find<QWidget>("aboutCard"), QStringLiteral("about_card_update_available.png"));
    }

    void emptyNotesAreNotShown()
    {
        Fixture f;
        f.serveManifest("1.2.0");
        QVERIFY(f.startUp());
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Update available")));
        // With no notes in the manifest the notes label is not created at all.
        QVERIFY(!f.dialog()->findChild<QLabel *>(QStringLiteral("updateNotes")));
    }

    void checkButtonAnnounces_data()
    {
        QTest::addColumn<bool>("upToDate");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("png");
        QTest::newRow("up to date") << true << "You're up to date" << "Tarnwick 1.0.1 is the latest version."
                                    << palette::green << "up_to_date_dialog.png";
        QTest::newRow("failure") << false << "Update check failed"
                                 << "Could not reach the update server. Check your internet connection and try "
                                    "again."
                                 << palette::amber << "check_failed_dialog.png";
    }
    // After a quiet start-up the button repeats the check: the served 1.0.1 gives the green
    // up-to-date dialog, and a 500 gives the amber failure dialog. The two requests are the
    // start-up check and the button's.
    void checkButtonAnnounces()
    {
        QFETCH(bool, upToDate);
        QFETCH(QString, title);
        QFETCH(QString, body);
        QFETCH(QColor, color);
        QFETCH(QString, png);
        Fixture f;
        f.serveManifest("1.0.1");
        QVERIFY(f.startUp());
        QVERIFY(!f.dialog());
        if (!upToDate)
            f.http.setResponse(UpdateService::manifestPath, {500, "oops"});
        QTest::mouseClick(f.find<QPushButton>("checkUpdatesButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(f.dialogTitled(title), 10000);
        QCOMPARE(f.dialog()->body(), body);
        QCOMPARE(f.dialog()->iconColor(), color);
        QCOMPARE(f.dialog()->buttonLabels(), QStringList{QStringLiteral("OK")});
        QCOMPARE(f.http.requests().size(), 2);
        shot(f.dialog(), png);
    }

    void checkButtonSpinsWhileChecking()
    {
        Fixture f;
        // The tray must be initialised for its menu choices to reach the screen.
        QVERIFY(f.initTray());
        f.serveManifest("1.0.1");
        QVERIFY(f.startUp());
        // Start-up already had its answer; only the button's request goes unanswered.
        f.http.setSilent(true);
        auto *button = qobject_cast<UpdateCheckButton *>(f.find<QPushButton>("checkUpdatesButton"));
        QVERIFY(button);
        QVERIFY(!button->spinner()->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(f.http.requests().size(), 2, 10000);
        QVERIFY(button->isChecking());
        QVERIFY(!button->isEnabled());
        QVERIFY(button->spinner()->isVisible());
        shot(f.find<QWidget>("aboutCard"), QStringLiteral("about_card_checking.png"));

        // The tray's item asks too, but one check at a time.
        f.trayBackend->choose(QStringLiteral("check_updates"));
        QVERIFY(f.screen->updateState().checking);

        // Advancing the fake clock lets the silent check time out, which restores the button.
        QVERIFY(f.runUntil([&] { return f.dialogTitled(QStringLiteral("Update check failed")); }));
        QCOMPARE(f.http.requests().size(), 2);
        QVERIFY(!button->isChecking());
        QVERIFY(button->isEnabled());
        QVERIFY(!button->spinner()->isVisible());
    }

    void trayItemChecksAndAnnounces()
    {
        Fixture f;
        QVERIFY(f.initTray());
        f.serveManifest("1.0.1");
        QVERIFY(f.startUp());
        QVERIFY(!f.windows.isVisible());
        // The tray item shows the window before the check, so the result dialog can be seen.
        f.trayBackend->choose(QStringLiteral("check_updates"));
        QVERIFY(f.windows.isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(f.dialogTitled(QStringLiteral("You're up to date")), 10000);
        QCOMPARE(f.http.requests().size(), 2);
    }

    void downloadShowsProgress_data()
    {
        QTest::addColumn<bool>("withLength");
        QTest::newRow("percentage") << true;
        QTest::newRow("no length: moving bar") << false;
    }
    // The server holds the 200000-byte body after 84000 bytes, so with a length the row settles at
    // 84000 / 200000 = 0.42, shown as 42%; without a length the bar is indeterminate.
    void downloadShowsProgress()
    {
        QFETCH(bool, withLength);
        Fixture f;
        const QByteArray data = randomBytes(200000);
        f.servePackage(data, withLength, 84000);
        QVERIFY(f.startUp());
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Update available")));
        f.choose(QStringLiteral("download"));
        QTRY_VERIFY(f.screen->updateState().downloading);
        const QString expected = withLength ? QStringLiteral("Downloading update… 42%")
                                            : QStringLiteral("Downloading update…");
        QTRY_COMPARE_WITH_TIMEOUT(f.find<QLabel>("updateText")->text(), expected, 10000);
        QVERIFY(f.shown("updateSpinner"));
        QVERIFY(f.shown("updateCancelButton"));
        QCOMPARE(f.find<QPushButton>("updateCancelButton")->text(), QStringLiteral("Cancel"));
        QVERIFY(!f.shown("updateButton"));
        auto *bar = f.find<UpdateProgressBar>("updateProgressBar");
        QVERIFY(bar->isVisibleTo(f.screen));
        QCOMPARE(bar->isIndeterminate(), !withLength);
        if (withLength) {
            QCOMPARE(*bar->fraction(), 84000.0 / 200000.0);
        } else {
            // Without a value the bar keeps moving.
            const double before = bar->phase();
            // The indeterminate bar's phase follows the fake clock, so 100 ms must move it.
            f.clock.advance(100);
            QVERIFY(bar->phase() != before);
        }
        QVERIFY(!f.find<QPushButton>("checkUpdatesButton")->isEnabled());
        shot(f.find<QWidget>("aboutCard"),
             withLength ? QStringLiteral("about_card_downloading_42.png")
                        : QStringLiteral("about_card_downloading_no_length.png"));

        // Cancel: the row goes at once and the download ends as failed.
        QTest::mouseClick(f.find<QPushButton>("updateCancelButton"), Qt::LeftButton);
        QVERIFY(!f.screen->updateState().downloading);
        QVERIFY(!f.shown("updateCancelButton"));
        QTRY_VERIFY_WITH_TIMEOUT(f.dialogTitled(QStringLiteral("Download failed")), 10000);
        QCOMPARE(f.updateFolders(), QStringList());
        QVERIFY(f.find<QPushButton>("checkUpdatesButton")->isEnabled());
        // The offer is still there for another try.
        QVERIFY(f.shown("updateButton"));
    }

    void downloadFailureDialog()
    {
        Fixture f;
        const QByteArray data = randomBytes(50000);
        LogCapture log;
        // A 64-character hex digest that does not match the data makes verification fail after a
        // complete download.
        f.servePackage(data, true, -1, QByteArray(64, 'a'));
        QVERIFY(f.startUp());
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Update available")));
        f.choose(QStringLiteral("download"));
        QTRY_VERIFY_WITH_TIMEOUT(f.dialogTitled(QStringLiteral("Download failed")), 10000);
        AppDialog *d = f.dialog();
        // The failure dialog names the product site, and its open button opens the product page
        // there, recorded in opened.
        QCOMPARE(d->body(), QStringLiteral("The update could not be downloaded. You can get the latest version "
                                           "manually from ")
                     + product::siteHost + u'.');
        QCOMPARE(d->iconColor(), palette::red);
        QCOMPARE(d->buttonLabels(), (QStringList{QStringLiteral("OK"), QStringLiteral("Open download page")}));
        QVERIFY(log.contains(QStringLiteral("Update download failed: SHA-256 mismatch")));
        QCOMPARE(f.updateFolders(), QStringList());
        QVERIFY(f.launcher.commands.isEmpty());
        shot(d, QStringLiteral("download_failed_dialog.png"));

        f.choose(QStringLiteral("open"));
        QCOMPARE(f.opened, QList<QUrl>{QUrl(QStringLiteral("https://") + product::siteHost + "/products/tarnwick")});
    }

    void downloadVerifyAndInstall()
    {
        Fixture f;
        // A 600000-byte package must arrive intact in a single tw_update folder under the file
        // name from kPackagePath.
        const QByteArray data = randomBytes(600000);
        f.servePackage(data);
        QVERIFY(f.startUp());
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Update available")));
        f.choose(QStringLiteral("download"));
        QTRY_VERIFY_WITH_TIMEOUT(f.dialogTitled(QStringLiteral("Update downloaded")), 10000);
        AppDialog *d = f.dialog();
        QCOMPARE(d->body(), QStringLiteral("Version 1.2.0 is ready to install. Tarnwick will close during the "
                                           "installation — reopen it afterwards."));
        QCOMPARE(d->iconColor(), palette::green);
        QCOMPARE(d->buttonLabels(), (QStringList{QStringLiteral("Not now"), QStringLiteral("Install and restart")}));
        QVERIFY(!f.screen->updateState().downloading);
        QCOMPARE(f.updateFolders().size(), 1);
        const QString package =
            f.temp.path() + u'/' + f.updateFolders().first() + QStringLiteral("/tarnwick_1.2.0_amd64.deb");
        QFile file(package);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == data);
        shot(d, QStringLiteral("install_dialog.png"));

        f.choose(QStringLiteral("install"));
        // Installing launches the package with xdg-open as a detached process.
        QTRY_COMPARE(f.launcher.commands,
                     QList<QStringList>{QStringList({QStringLiteral("detached:xdg-open"), package})});
        // 400 ms later the console asks to quit.
        QTRY_VERIFY(!f.dialog());
        // The quit prompt appears only once 400 ms of fake time have passed: 399 ms are not
        // enough, and one more millisecond is.
        f.clock.advance(399);
        QCoreApplication::processEvents();
        QVERIFY(!f.dialogTitled(QStringLiteral("Quit Tarnwick?")));
        f.clock.advance(1);
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Quit Tarnwick?")));
        // The prompt only asks, so nothing has exited yet.
        QVERIFY(f.exits.isEmpty());
    }

    void installerThatDoesNotStart()
    {
        Fixture f;
        // Makes the recording launcher report that the detached start failed.
        f.launcher.detachedStarts = false;
        f.servePackage(randomBytes(1000));
        QVERIFY(f.startUp());
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Update available")));
        f.choose(QStringLiteral("download"));
        QTRY_VERIFY_WITH_TIMEOUT(f.dialogTitled(QStringLiteral("Update downloaded")), 10000);
        f.choose(QStringLiteral("install"));
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Installer failed to start")));
        QCOMPARE(f.dialog()->body(),
                 QStringLiteral("Run the downloaded installer manually from your Downloads or Temp folder."));
        QCOMPARE(f.dialog()->iconColor(), palette::red);
        QCOMPARE(f.dialog()->buttonLabels(), QStringList{QStringLiteral("OK")});
        shot(f.dialog(), QStringLiteral("installer_failed_dialog.png"));
    }

    void notNowKeepsTheFile()
    {
        Fixture f;
        f.servePackage(randomBytes(1000));
        QVERIFY(f.startUp());
        QTRY_VERIFY(f.dialogTitled(QStringLiteral("Update available")));
        // The card's Update button starts the same download.
        f.choose(QStringLiteral("later"));
        QTRY_VERIFY(!f.dialog());
        QTest::mouseClick(f.find<QPushButton>("updateButton"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(f.dialogTitled(QStringLiteral("Update downloaded")), 10000);
        // In the Update downloaded dialog the key later is the Not now button, which leaves the
        // package folder in place and launches nothing.
        f.choose(QStringLiteral("later"));
        QTRY_VERIFY(!f.dialog());
        QCOMPARE(f.updateFolders().size(), 1);
        QVERIFY(f.launcher.commands.isEmpty());
    }

    void rowTexts_data()
    {
        QTest::addColumn<double>("fraction");
        QTest::addColumn<QString>("text");
        QTest::newRow("start") << 0.0 << "Downloading update… 0%";
        QTest::newRow("rounded") << 0.4249 << "Downloading update… 42%";
        QTest::newRow("up") << 0.426 << "Downloading update… 43%";
        QTest::newRow("done") << 1.0 << "Downloading update… 100%";
        QTest::newRow("none") << -1.0 << "Downloading update…";
    }
    // Fractions round to the nearest percent, so 0.4249 gives 42% and 0.426 gives 43%; a negative
    // row value becomes nullopt, which drops the percentage.
    void rowTexts()
    {
        QFETCH(double, fraction);
        QFETCH(QString, text);
        QCOMPARE(UpdateRow::downloadingText(fraction < 0 ? std::nullopt : std::optional<double>(fraction)), text);
    }
};

QTEST_MAIN(TstUpdateScreen)
#include "tst_update_screen.moc"
