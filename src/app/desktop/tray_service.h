#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

class QMenu;
class QSystemTrayIcon;

namespace tw {

class Clock;
class WindowManager;

struct TrayMenuItem {
    QString key;   // empty for a separator
    QString label;
    bool isSeparator() const { return key.isEmpty(); }
};

// The tray icon platform service. Every operation answers "" or the error.
class TrayIconBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QString setIcon(const QString &path, int pointSize) = 0;
    virtual QString setToolTip(const QString &text) = 0;
    virtual QString setContextMenu(const QList<TrayMenuItem> &items) = 0;
    virtual QString popUpContextMenu() = 0;
    virtual QString destroy() = 0;

signals:
    void mouseDown();
    void rightMouseDown();
    void mouseUp();
    void menuItemClicked(const QString &key);
};

// QSystemTrayIcon. Without a system tray the icon cannot be shown; setIcon
// says so and everything else still works (the icon appears if a tray shows
// up later).
class SystemTrayBackend final : public TrayIconBackend {
    Q_OBJECT
public:
    explicit SystemTrayBackend(QObject *parent = nullptr);
    ~SystemTrayBackend() override;

    QString setIcon(const QString &path, int pointSize) override;
    QString setToolTip(const QString &text) override;
    QString setContextMenu(const QList<TrayMenuItem> &items) override;
    QString popUpContextMenu() override;
    QString destroy() override;

    QSystemTrayIcon *trayIcon() const { return m_icon; }
    QMenu *menu() const { return m_menu.get(); }

private:
    QSystemTrayIcon *m_icon = nullptr;
    std::unique_ptr<QMenu> m_menu;
};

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
