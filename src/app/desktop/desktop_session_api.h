#pragma once

#include "desktop/server_service.h"
#include "models/server_settings.h"

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tw {

class CaptureControl;
class DataUsage;
class WebRemoteServer;

// What the desktop screen draws and calls: the server's state, the settings,
// the traffic meter and the operations behind its buttons and switches. The
// program hands the screen a DesktopSession; the screen's tests a fake.
class DesktopSessionApi : public QObject {
    Q_OBJECT
public:
    // The screen's part of the start-up sequence.
    struct StartupSteps {
        // Runs once, after the settings are read and before anything starts
        // (the silent update check): nothing starts before it has ended.
        std::function<QCoro::Task<>()> beforeServices;
        // The settings are in; the screen shows its content.
        std::function<void()> settingsLoaded;
    };

    using QObject::QObject;
    ~DesktopSessionApi() override = default;

    virtual ServerState state() const = 0;
    virtual QString clientAddress() const = 0;
    virtual QString errorMessage() const = 0;
    virtual QString localIP() const = 0;
    virtual DataUsage *dataUsage() const = 0;

    // None until start-up has read them. Whoever changes a field calls saveSettings().
    virtual std::optional<ServerSettings> &settings() = 0;
    // Failures are logged.
    virtual void saveSettings() = 0;

    // Settings and firewall, the steps' update check, start at login,
    // discovery, the input server and its self-probe, in this order.
    virtual QCoro::Task<> startUp(StartupSteps steps) = 0;
    // The server alone (no self-probe).
    virtual QCoro::Task<> startServer() = 0;
    virtual QCoro::Task<> stopServer() = 0;
    // Stop, start, then the self-probe.
    virtual QCoro::Task<> restart() = 0;

    // Sets the field, saves it and re-applies the cursor choice.
    virtual void setUseCustomCursor(bool on) = 0;
    // Registers or removes the start-at-login entry, then stores the choice.
    // "" on success (or when nothing was done), else the error, already logged.
    virtual QCoro::Task<QString> setStartAtLogin(bool on) = 0;

    // The sound capture the audio card starts and stops.
    virtual CaptureControl *capture() = 0;

    // A phone that is not trusted yet and waits for an answer; "" when none.
    virtual QString pendingApprovalAddress() const = 0;
    // The answer about that address, whatever waits by the time it comes.
    virtual void allowPhone(const QString &address) = 0;
    virtual void denyPhone(const QString &address) = 0;
    virtual int trustedPhoneCount() const = 0;
    // False, with the reason, when the list could not be written.
    virtual bool forgetTrustedPhones(QString *error = nullptr) = 0;

    // The browsers' trackpad, running while the input server does; null
    // where there is none.
    virtual WebRemoteServer *webRemote() const = 0;

    // Before the process ends: the system cursor back, capture and the server
    // stopped without waiting for them.
    virtual void shutDown() = 0;

signals:
    // After every notification of the input server (state, address, error).
    void serverChanged();
    // After a settings field changed (switched, synced with the system); the
    // first load is StartupSteps::settingsLoaded.
    void settingsChanged();
    // A phone began or stopped waiting for approval.
    void approvalChanged();
    // The trusted list changed, here or from another process (`--trust`).
    void trustedPhonesChanged();
};

} // namespace tw
