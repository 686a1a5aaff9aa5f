#include "main.h"

#include "core/clock.h"
#include "core/log.h"
#include "services/tray_service.h"
#include "tarnwick_app.h"
#include "widgets/window_manager.h"

#include <QApplication>
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>

static void initTarnwickResources() { Q_INIT_RESOURCE(tarnwick); }

namespace tw {

namespace {

QString registerDesktopIcon()
{
    // Ties the window to the installed tarnwick.desktop entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("tarnwick"));
    return {};
}

// Runs the tray's set-up; the delayed show is armed only when it returns.
QCoro::Task<> initializeTray(TrayService *tray, Clock *clock)
{
    co_await tray->initialize();
    clock->singleShot(initialShowDelayMs, tray, [tray] { tray->showWindow(); });
}

} // namespace

void initResources() { initTarnwickResources(); }

namespace {

// One connection attempt, with Xlib loaded at run time like everywhere else.
QString openDisplayError(const QByteArray &name)
{
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11)
        return QStringLiteral("cannot load libX11.so.6");
    using OpenDisplay = void *(*)(const char *);
    using CloseDisplay = int (*)(void *);
    auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
    auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
    if (!open || !close)
        return QStringLiteral("cannot load libX11.so.6");
    void *display = open(name.constData());
    if (!display)
        return QStringLiteral("cannot open display ") + QString::fromLocal8Bit(name);
    close(display);
    return {};
}

} // namespace

bool runHeadlessWithoutDisplay(int argc, char **argv)
{
    // A platform or display named on the command line is Qt's to handle.
    for (int i = 1; i < argc; ++i) {
        for (const char *option : {"-platform", "--platform", "-display", "--display"}) {
            if (std::strcmp(argv[i], option) == 0)
                return false;
        }
    }
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return false;
    if (platform.isEmpty() && !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return false;
    const QByteArray display = qgetenv("DISPLAY");
    const QString reason = display.isEmpty() ? QStringLiteral("DISPLAY is not set") : openDisplayError(display);
    if (reason.isEmpty())
        return false;
    fprintf(stderr,
            "tarnwick: no display found (%s) — running headless with the offscreen platform.\n"
            "tarnwick: the server still answers on TCP 52001 / UDP 52002; pointer injection needs an X display.\n",
            qPrintable(reason));
    fflush(stderr);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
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

    // 3
    const QString iconRegistration = registerDesktopIcon();
    if (!iconRegistration.isEmpty())
        twLog(QString(), QStringLiteral("Desktop icon registration failed: ") + iconRegistration);

    // 4
    const QString iconError = windows->setIcon(context.windowIcon);
    if (!iconError.isEmpty())
        twLog(QString(), QStringLiteral("Failed to set window icon: ") + iconError);

    // 5: initialize() never throws; it logs its own failures.
    initializeTray(tray, clock);

    // 6
    TarnwickApp *root = context.createRoot ? context.createRoot() : new TarnwickApp(false);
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
