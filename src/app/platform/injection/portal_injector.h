#pragma once

#include "platform/injection/input_injector.h"
#include "platform/injection/remote_control_access.h"
#include "platform/injection/x_keysyms.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QVariantList>
#include <deque>

class QDBusMessage;
class QDBusServiceWatcher;

namespace tw {

class PreferencesStore;

// Wayland through the desktop's RemoteDesktop portal (xdg-desktop-portal):
// the only sanctioned way to post input into a Wayland session. The desktop
// asks the person once; the restore token it hands back lets later starts
// skip the question. Input that arrives before access is granted is held
// back (bounded) and sent in order once it is.
class PortalInjector final : public QObject, public InputInjector {
    Q_OBJECT
public:
    struct Options {
        QDBusConnection connection = QDBusConnection::sessionBus();
        PreferencesStore *preferences = nullptr;  // the process-wide store when null
        RemoteControlAccess *access = nullptr;    // the process-wide one when null
        int maxHeldBack = 512;                    // actions kept while waiting
    };

    static inline const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString remoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
    // Preference key of the token that restores an allowed session.
    static inline const QString restoreTokenKey = QStringLiteral("portal_restore_token");

    // Linux input event codes the portal takes for buttons.
    static constexpr int btnLeft = 0x110;
    static constexpr int btnRight = 0x111;
    static constexpr int btnMiddle = 0x112;
    // Device types and persist mode of SelectDevices.
    static constexpr uint deviceKeyboard = 1;
    static constexpr uint devicePointer = 2;
    static constexpr uint persistUntilRevoked = 2;

    PortalInjector();
    explicit PortalInjector(Options options);
    ~PortalInjector() override;

    // Fails when there is no session bus or no portal on it; otherwise starts
    // asking for access and returns at once.
    bool open(QString *error) override;
    QString platformName() const override { return QStringLiteral("Wayland"); }
    QString facilityName() const override { return QStringLiteral("RemoteDesktop portal"); }
    void moveTo(double x, double y) override;
    void button(PointerButton button, bool down, double x, double y) override;
    void scrollVertical(int lines) override;
    void scrollHorizontal(int lines) override;
    void key(int keyCode, bool down, quint64 flags) override;
    bool text(const QString &character) override;
    bool namedKey(const QString &name, bool down) override;
    int zoomModifierKey() const override { return vk::control; }

    // Starts over: closes any session and asks the desktop again.
    void requestAccess();

    RemoteControlAccess::State state() const;
    int heldBackCount() const { return int(m_heldBack.size()); }
    QString sessionHandle() const { return m_session; }

private slots:
    void onRequestResponse(const QDBusMessage &message);
    void onSessionClosed();
    void onPortalGone();

private:
    enum class Step { idle, createSession, selectDevices, start, running };
    struct Action {
        QString method;
        QVariantList args; // after the session handle and the options
    };

    void callPortal(Step step, const QString &method, QVariantList leadingArgs, QVariantMap options);
    void onStepDone(Step step, const QVariantMap &results);
    void fail(RemoteControlAccess::State state, const QString &reason);
    void closeSession();
    void post(const QString &method, const QVariantList &args);
    void send(const Action &action);
    void flushHeldBack();
    void sendKeysym(unsigned long keysym, bool down, quint64 flags);
    QString newToken();

    Options m_options;
    RemoteControlAccess *m_access;
    PreferencesStore *m_preferences;
    QDBusServiceWatcher *m_watcher = nullptr;
    Step m_step = Step::idle;
    QString m_requestPath;
    QString m_session;
    int m_tokenCounter = 0;
    double m_lastX = 0;
    double m_lastY = 0;
    std::deque<Action> m_heldBack;
    QSet<QString> m_droppedPresses; // presses not held back, so their releases are not either
    bool m_droppedLogged = false;
    xkeys::HeldModifiers<unsigned long> m_heldModifiers; // by key keysym
};

} // namespace tw
