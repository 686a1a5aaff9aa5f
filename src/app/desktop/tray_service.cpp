/*
 * Runs the desktop's tray icon and the orderly exit of the process. initialize() readies the
 * window manager, sets the backend's icon, tooltip and menu, routes the backend's clicks to the
 * handlers here and installs a listener that hides the window instead of closing or minimising it.
 * A left click and most menu entries show and focus the window, and a menu entry then runs the
 * matching caller-supplied callback. Quitting first arms a forced exit on the clock, then destroys
 * the tray, restores the cursor and asks the event loop to end.
 */
#include "desktop/tray_service.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/cursor_service.h"
#include "platform/window_manager.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>

namespace tw {

namespace {
const QString kTag = QStringLiteral("TrayService: ");
const QString kWindowTag = QStringLiteral("CustomWindowListener: ");

QString stackTrace()
{
    // Up to 32 return addresses of the current stack; frame 0 is stackTrace itself, which is why
    // the loop below starts at 1.
    void *frames[32];
    const int n = backtrace(frames, 32);
    char **symbols = backtrace_symbols(frames, n);
    QStringList lines;
    for (int i = 1; symbols && i < n; ++i)
        lines << QString::fromLocal8Bit(symbols[i]);
    // backtrace_symbols returns one malloc'd block holding every string, so a single free releases
    // it; when it failed, symbols is null and the loop did nothing.
    free(symbols);
    return lines.join(u'\n');
}
} // namespace

// --- window listener ---------------------------------------------------------

class CustomWindowListener final : public WindowListener {
public:
    explicit CustomWindowListener(WindowManager *manager) : m_manager(manager) {}

    void onWindowClose() override
    {
        twLog(kWindowTag, QStringLiteral("Window close requested - hiding to tray"));
        hideWindow();
    }
    void onWindowMinimize() override
    {
        twLog(kWindowTag, QStringLiteral("Window minimized - hiding to tray"));
        hideWindow();
    }

private:
    // A failed hide is only logged; the window stays as it was.
    void hideWindow()
    {
        const QString error = m_manager->hide();
        if (!error.isEmpty())
            twLog(kWindowTag, QStringLiteral("Error hiding window: ") + error);
    }

    WindowManager *m_manager;
};

// --- tray service ------------------------------------------------------------

TrayService &TrayService::instance()
{
    // Never destroyed: it lives until the process ends through quitApp.
    static TrayService *service = new TrayService(Options{});
    return *service;
}

// Each null option falls back to a process default, so Options{} gives the real tray, window
// manager, clock and exit paths.
TrayService::TrayService(Options options, QObject *parent)
    : QObject(parent),
      m_backend(options.backend ? options.backend : new SystemTrayBackend),
      m_windowManager(options.windowManager ? options.windowManager : &WindowManager::instance()),
      m_clock(options.clock ? options.clock : Clock::system()),
      m_exitProcess(options.exitProcess ? std::move(options.exitProcess) : [](int code) { QCoreApplication::exit(code); }),
      m_forceExit(options.forceExit ? std::move(options.forceExit) : [](int code) {
          // std::_Exit skips stream flushing and atexit handlers, so buffered log output is
          // written out by hand first.
          fflush(stdout);
          fflush(stderr);
          std::_Exit(code);
      })
{
    // Reparenting makes this service delete the backend with itself, whether it was passed in or
    // created above.
    m_backend->setParent(this);
}

TrayService::~TrayService()
{
    // Unregisters the listener before the unique_ptr deletes it, so the window manager keeps no
    // dangling pointer.
    if (m_windowListener)
        m_windowManager->removeListener(m_windowListener.get());
}

const QList<TrayMenuItem> &TrayService::menuItems()
{
    // Empty entries are separators; the keys are what menuItemClicked reports and what
    // onMenuItemClick matches.
    static const QList<TrayMenuItem> items = {
        {QStringLiteral("show"), QStringLiteral("Show Window")},
        {QStringLiteral("settings"), QStringLiteral("Settings")},
        {},
        {QStringLiteral("check_updates"), QStringLiteral("Check for Updates")},
        {QStringLiteral("about"), QStringLiteral("About")},
        {QStringLiteral("help"), QStringLiteral("Help")},
        {},
        {QStringLiteral("quit"), QStringLiteral("Quit")},
    };
    return items;
}

QCoro::Task<> TrayService::initialize()
{
    // m_initialized is set only at the very end, so an attempt that failed can be run again.
    if (m_initialized) {
        twLog(kTag, QStringLiteral("Already initialized"));
        co_return;
    }
    twLog(kTag, QStringLiteral("Starting initialization..."));

    auto fail = [](const QString &error) {
        twLog(kTag, QStringLiteral("Failed to initialize: ") + error);
        twLog(kTag, QStringLiteral("Stack trace: ") + stackTrace());
    };

    // Only window-manager and menu failures abort; icon and tooltip failures are logged and
    // initialisation continues.
    QString error = m_windowManager->ensureInitialized();
    if (!error.isEmpty()) {
        fail(error);
        co_return;
    }
    twLog(kTag, QStringLiteral("Window manager initialized"));

    // With the listener installed below, a close request hides the window to the tray instead of
    // closing it.
    m_windowManager->setPreventClose(true);

    error = m_backend->setIcon(iconAsset, iconPointSize);
    if (error.isEmpty())
        twLog(kTag, QStringLiteral("Icon set successfully"));
    else
        twLog(kTag, QStringLiteral("Could not set icon (will use default): ") + error);

    error = m_backend->setToolTip(toolTip);
    if (!error.isEmpty())
        twLog(kTag, QStringLiteral("Could not set tooltip (ignored): ") + error);

    error = m_backend->setContextMenu(menuItems());
    if (!error.isEmpty()) {
        fail(error);
        co_return;
    }
    // A retry after a failed attempt must not listen twice.
    disconnect(m_backend, nullptr, this, nullptr);
    connect(m_backend, &TrayIconBackend::mouseDown, this, &TrayService::onTrayIconMouseDown);
    connect(m_backend, &TrayIconBackend::rightMouseDown, this, &TrayService::onTrayIconRightMouseDown);
    connect(m_backend, &TrayIconBackend::menuItemClicked, this, [this](const QString &key) { onMenuItemClick(key); });
    twLog(kTag, QStringLiteral("Context menu set"));

    // On a retry the earlier listener is unregistered before being replaced, so the manager never
    // holds two or a freed one.
    if (m_windowListener)
        m_windowManager->removeListener(m_windowListener.get());
    m_windowListener = std::make_unique<CustomWindowListener>(m_windowManager);
    m_windowManager->addListener(m_windowListener.get());

    m_initialized = true;
    twLog(kTag, QStringLiteral("Initialization complete"));
}

void TrayService::showAndFocus()
{
    QString error = m_windowManager->show();
    if (error.isEmpty())
        error = m_windowManager->focus();
    if (!error.isEmpty())
        twLog(kTag, QStringLiteral("Error showing window: ") + error);
}

QCoro::Task<> TrayService::showWindow()
{
    showAndFocus();
    co_return;
}

void TrayService::clearCallbacks()
{
    m_about = nullptr;
    m_help = nullptr;
    m_checkForUpdates = nullptr;
}

void TrayService::onTrayIconMouseDown()
{
    twLog(kTag, QStringLiteral("Left click on tray icon"));
    showAndFocus();
}

void TrayService::onTrayIconRightMouseDown()
{
    twLog(kTag, QStringLiteral("Right click on tray icon"));
    const QString error = m_backend->popUpContextMenu();
    if (!error.isEmpty())
        twLog(kTag, QStringLiteral("Error showing context menu: ") + error);
}

QCoro::Task<> TrayService::onMenuItemClick(QString key)
{
    // Separators are skipped so their empty key can never match; a key not on the menu is ignored
    // without logging.
    bool known = false;
    for (const TrayMenuItem &item : menuItems())
        known = known || (!item.isSeparator() && item.key == key);
    if (!known)
        co_return;

    if (key == QLatin1String("quit")) {
        // Without confirmation; the 3-second guard still applies.
        quitApp();
    } else {
        showAndFocus();
        // Copies: a callback may replace the callbacks while it runs.
        std::function<void()> fn;
        if (key == QLatin1String("check_updates"))
            fn = m_checkForUpdates;
        else if (key == QLatin1String("about"))
            fn = m_about;
        else if (key == QLatin1String("help"))
            fn = m_help;
        if (fn)
            fn();
    }
    twLog(kTag, QStringLiteral("Menu item selected: ") + key);
}

QCoro::Task<> TrayService::quitApp()
{
    // Armed before the normal exit: if the process is still alive after forcedExitMs (3000 ms),
    // forceExit(0) ends it. The function is captured by copy, so the timer does not read the
    // member when it fires.
    m_clock->singleShot(forcedExitMs, this, [exit = m_forceExit] { exit(0); });
    co_await quitNow();
}

QCoro::Task<> TrayService::quitNow()
{
    const QString error = m_backend->destroy();
    if (!error.isEmpty())
        twLog(kTag, QStringLiteral("Error destroying tray: ") + error);
    // Restores the cursor before the event loop is asked to exit.
    CursorService::restore();
    m_exitProcess(0);
    co_return;
}

} // namespace tw
