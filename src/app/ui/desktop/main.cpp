#include "ui/desktop/main.h"

#include "core/clock.h"
#include "core/log.h"
#include "desktop/desktop_session.h"
#include "desktop/tray_service.h"
#include "desktop/files/file_transfer_server.h"
#include "ui/desktop/server_screen.h"
#include "ui/tarnwick_app.h"
#include "platform/window_manager.h"

#include <QApplication>
#include <QGuiApplication>

namespace tw {

namespace {

// Runs the tray's set-up; the delayed show is armed only when it returns.
QCoro::Task<> initializeTray(TrayService *tray, Clock *clock)
{
    co_await tray->initialize();
    clock->singleShot(initialShowDelayMs, tray, [tray] { tray->showWindow(); });
}

} // namespace

void startSessionSoon(DesktopSessionApi &session)
{
    QMetaObject::invokeMethod(&session, [s = &session] { s->startUp(); }, Qt::QueuedConnection);
}

TarnwickApp *createDesktopRoot()
{
    DesktopSession::Options options;
    options.serverOptions.fileServerFactory = FileTransferServer::factory();
    auto *session = new DesktopSession(std::move(options));
    auto *root = new TarnwickApp(false, [session] { return new ServerScreen(*session); });
    // Children go in the order they came: the screen (inside the root's
    // navigator) before the session it draws.
    session->setParent(root);
    startSessionSoon(*session);
    return root;
}

TarnwickApp *runStartSequence(StartContext context)
{
    initResources();
    WindowManager *windows = context.windowManager ? context.windowManager : &WindowManager::instance();
    TrayService *tray = context.tray ? context.tray : &TrayService::instance();
    Clock *clock = context.clock ? context.clock : Clock::system();

    // 1–2: the UI runtime is the QApplication; the window manager makes the window.
    const QString windowError = windows->ensureInitialized();
    if (!windowError.isEmpty())
        twLog(QString(), QStringLiteral("Window manager initialization failed: ") + windowError);

    // 3: ties the window to the installed tarnwick.desktop entry and its
    // icon; nothing here can fail.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarnwick"));

    // 4
    const QString iconError = windows->setIcon(context.windowIcon);
    if (!iconError.isEmpty())
        twLog(QString(), QStringLiteral("Failed to set window icon: ") + iconError);

    // 5: initialize() never throws; it logs its own failures.
    initializeTray(tray, clock);

    // 6
    TarnwickApp *root = context.createRoot ? context.createRoot() : createDesktopRoot();
    windows->setContent(root);
    return root;
}

void main()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    runStartSequence(StartContext{});
    // The window (and the screen with its server) goes while the
    // application still exists.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { WindowManager::instance().destroyWindow(); });
}

} // namespace tw
