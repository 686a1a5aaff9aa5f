#pragma once

#include "desktop/server_service.h"
#include "desktop/trusted_phones.h"
#include "desktop/updates/update_service.h"
#include "models/server_settings.h"

#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tw {

class DataUsage;
class WebRemoteApi;

// What the desktop screen draws and calls: the server's state, the settings,
// the traffic meter, the update check, sound streaming and the operations
// behind its buttons and switches. The program's main builds a DesktopSession
// and hands it to the screen; the screen's tests hand it a fake.
class DesktopSessionApi : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~DesktopSessionApi() override = default;

    virtual ServerState state() const = 0;
    virtual QString clientAddress() const = 0;
    virtual QString errorMessage() const = 0;
    virtual QString localIP() const = 0;
    // The connected phone is paired (encrypted), and the name it gave.
    virtual bool clientSealed() const = 0;
    virtual QString clientName() const = 0;
    virtual DataUsage *dataUsage() const = 0;

    // None until start-up has read them. Whoever changes a field calls saveSettings().
    virtual std::optional<ServerSettings> &settings() = 0;
    // Failures are logged.
    virtual void saveSettings() = 0;

    // Settings, the silent update check (once per session), start at login,
    // discovery, the input server and its self-probe, in this order.
    virtual QCoro::Task<> startUp() = 0;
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

    // --- updates ---
    virtual bool isCheckingForUpdate() const = 0;
    // Does nothing while a check or a download runs; else ends with
    // updateChecked. `announce` is handed on to the listeners.
    virtual QCoro::Task<> checkForUpdates(bool announce) = 0;
    virtual bool isDownloadingUpdate() const = 0;
    virtual QCoro::Task<UpdateDownloadResult> downloadUpdate(UpdateInfo info, UpdateService::ProgressFn onProgress) = 0;
    virtual void cancelUpdateDownload() = 0;
    // True when the installer was opened.
    virtual QCoro::Task<bool> installUpdate(QString path) = 0;

    // --- sound: capture runs while streaming is on and a phone is connected ---
    virtual bool audioEnabled() const = 0;
    // Stores the choice; on starts capture if a phone is connected, off stops it and waits.
    virtual QCoro::Task<> setAudioEnabled(bool on) = 0;
    // Stores the choice; a running capture restarts with it.
    virtual QCoro::Task<> setAudioLowLatency(bool on) = 0;
    // The device the next capture uses.
    virtual void selectAudioDevice(const QString &index) = 0;
    // Selects the device and, with a phone connected, moves a running capture
    // to it; false when the capture did not run again.
    virtual QCoro::Task<bool> switchAudioDevice(QString index) = 0;

    // A phone that is not trusted yet and waits for an answer; empty when none.
    virtual PendingApproval pendingApproval() const = 0;
    QString pendingApprovalAddress() const { return pendingApproval().address; }
    // The answer about the phone shown (its address, and the code shown for
    // a paired one); it counts only for exactly that phone.
    virtual void allowPhone(const QString &address, const QString &code = QString()) = 0;
    virtual void denyPhone(const QString &address, const QString &code = QString()) = 0;
    virtual int trustedPhoneCount() const = 0;
    // Paired phones by name, then plain ones by address.
    virtual QList<TrustedPhone> trustedPhoneList() const = 0;
    // False, with the reason, when the list could not be written.
    virtual bool removeTrustedPhone(const TrustedPhone &phone, QString *error = nullptr) = 0;
    virtual bool forgetTrustedPhones(QString *error = nullptr) = 0;

    // The browsers' trackpad, running while the input server does; null
    // where there is none.
    virtual WebRemoteApi *webRemote() const = 0;

    // Before the process ends: the system cursor back, capture and the server
    // stopped without waiting for them.
    virtual void shutDown() = 0;

signals:
    // After every notification of the input server (state, address, error).
    void serverChanged();
    // Start-up has read the settings (after the silent update check).
    void settingsLoaded();
    // After a settings field changed (switched, synced with the system).
    void settingsChanged();
    // The streaming switch changed.
    void audioChanged();
    // An update check began or ended.
    void updateCheckChanged();
    // An update check ended with this result.
    void updateChecked(const tw::UpdateCheckResult &result, bool announce);
    // A phone began or stopped waiting for approval.
    void approvalChanged();
    // The trusted list changed, here or from another process (`--trust`).
    void trustedPhonesChanged();
    // The start-up sequence has run to its end.
    void startupFinished();
};

} // namespace tw
