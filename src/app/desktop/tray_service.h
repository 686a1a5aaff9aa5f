#pragma once

#include "platform/tray_backend.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tw {

class Clock;
class WindowManager;

// Hides the main window instead of closing or minimising it.
class CustomWindowListener;

// The menu-bar presence of the desktop role and the orderly exit of the
// process. One instance per process.
class TrayService : public QObject {
    Q_OBJECT
public:
    static TrayService &instance();

    struct Options {
        TrayIconBackend *backend = nullptr;   // a SystemTrayBackend when null (owned either way)
        WindowManager *windowManager = nullptr; // the process-wide one when null
        Clock *clock = nullptr;
        // Ends the process normally (leaves the event loop); QCoreApplication::exit by default.
        std::function<void(int)> exitProcess;
        // Ends the process at once, whatever else is happening; std::_Exit by default.
        std::function<void(int)> forceExit;
    };
    explicit TrayService(Options options, QObject *parent = nullptr);
    ~TrayService() override;

    static const QList<TrayMenuItem> &menuItems();
    static inline const QString iconAsset = QStringLiteral(":/assets/images/tray_icon.png");
    static inline const QString toolTip = QStringLiteral("Tarnwick");
    static constexpr int iconPointSize = 18;
    static constexpr int forcedExitMs = 3000;

    // Sets everything up once; never throws, a failure leaves it uninitialised.
    QCoro::Task<> initialize();
    bool isInitialized() const { return m_initialized; }
    // Shows and focuses the main window.
    QCoro::Task<> showWindow();
    // Ends the process with exit code 0, at the latest after 3 seconds.
    QCoro::Task<> quitApp();

    void setAboutCallback(std::function<void()> fn) { m_about = std::move(fn); }
    void setHelpCallback(std::function<void()> fn) { m_help = std::move(fn); }
    void setCheckForUpdatesCallback(std::function<void()> fn) { m_checkForUpdates = std::move(fn); }
    void clearCallbacks();
    bool hasCallbacks() const { return m_about || m_help || m_checkForUpdates; }

    TrayIconBackend *backend() const { return m_backend; }
    WindowManager *windowManager() const { return m_windowManager; }

private:
    void onTrayIconMouseDown();
    void onTrayIconRightMouseDown();
    QCoro::Task<> onMenuItemClick(QString key);
    QCoro::Task<> quitNow();
    void showAndFocus();

    TrayIconBackend *m_backend;
    WindowManager *m_windowManager;
    Clock *m_clock;
    std::function<void(int)> m_exitProcess;
    std::function<void(int)> m_forceExit;
    bool m_initialized = false;
    std::unique_ptr<CustomWindowListener> m_windowListener;
    std::function<void()> m_about;
    std::function<void()> m_help;
    std::function<void()> m_checkForUpdates;
};

} // namespace tw
