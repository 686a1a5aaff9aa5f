/*
 * A scripted DesktopSessionApi for the screen tests, without sockets. A test sets server state,
 * approvals and trusted phones through the public setters and fields, and each setter emits the
 * matching change signal. Every request the screen makes is appended as a short string to calls,
 * in order. startUp follows the real order: a silent update check, then the settings copied from
 * stored, then an optional wait on startUpGate, then waitingForClient. m_settings stays empty
 * until startUp runs, so setUseCustomCursor and setStartAtLogin must come after it. Setting
 * startAtLoginError or forgetError makes the matching call fail with that text.
 */
#pragma once

#include "core/first_event.h"
#include "desktop/data_usage.h"
#include "desktop/desktop_session_api.h"
#include "desktop/web_remote_api.h"

#include <QStringList>

namespace tw::test {

// A desktop session without sockets for the screen's tests: its state is
// whatever the test sets, and it records every call the screen makes.
class FakeDesktopSession final : public DesktopSessionApi {
    Q_OBJECT
public:
    // usage is built on the test's clock, so the test drives its timing by advancing that clock.
    explicit FakeDesktopSession(Clock *clock, QObject *parent = nullptr) : DesktopSessionApi(parent), usage(clock) {}

    // The server's side, as the input server would notify it.
    void setState(ServerState state, const QString &client = {}, const QString &error = {}, bool sealed = true,
                  const QString &name = {})
    {
        m_state = state;
        m_client = client;
        m_error = error;
        m_sealed = sealed;
        m_name = name;
        // One serverChanged after all five fields are set, so a listener never reads a
        // half-updated state.
        emit serverChanged();
    }
    void setLocalIP(const QString &ip)
    {
        m_ip = ip;
        // Shares serverChanged with setState, so the screen redraws the address from the same
        // signal.
        emit serverChanged();
    }

    ServerState state() const override { return m_state; }
    QString clientAddress() const override { return m_client; }
    QString errorMessage() const override { return m_error; }
    QString localIP() const override { return m_ip; }
    bool clientSealed() const override { return m_sealed; }
    QString clientName() const override { return m_name; }
    // The override is const but hands out a mutable pointer, hence the cast; the pointer lives as
    // long as the fake does.
    DataUsage *dataUsage() const override { return const_cast<DataUsage *>(&usage); }
    // Empty until startUp copies stored into it.
    std::optional<ServerSettings> &settings() override { return m_settings; }
    void saveSettings() override { calls << QStringLiteral("saveSettings"); }

    // The order of the real one: the silent update check, the settings,
    // then (held while holdStartUp) the server.
    QCoro::Task<> startUp() override
    {
        calls << QStringLiteral("startUp");
        // Records "checkForUpdates 0" and emits updateChecked with announce false before any
        // settings are loaded.
        co_await checkForUpdates(false);
        m_settings = stored;
        // Streaming state comes from the stored settings, so audioEnabled matches what was loaded.
        m_audio = stored.audioEnabled;
        emit settingsLoaded();
        emit audioChanged();
        // With holdStartUp set, the test can inspect the screen after settingsLoaded but before
        // the server state changes; it goes on when startUpGate fires.
        if (holdStartUp)
            co_await startUpGate.wait();
        // Defaults apply: empty client and error, sealed true, empty name.
        setState(ServerState::waitingForClient);
        emit startupFinished();
    }
    QCoro::Task<> startServer() override { calls << QStringLiteral("startServer"); co_return; }
    QCoro::Task<> stopServer() override { calls << QStringLiteral("stopServer"); co_return; }
    QCoro::Task<> restart() override { calls << QStringLiteral("restart"); co_return; }
    void setUseCustomCursor(bool on) override
    {
        calls << (on ? QStringLiteral("cursor on") : QStringLiteral("cursor off"));
        // Dereferences m_settings, so startUp must already have run.
        m_settings->useCustomCursor = on;
        emit settingsChanged();
    }
    QCoro::Task<QString> setStartAtLogin(bool on) override
    {
        calls << (on ? QStringLiteral("startAtLogin on") : QStringLiteral("startAtLogin off"));
        // An empty startAtLoginError means success: the setting is stored and settingsChanged is
        // emitted. Otherwise the settings stay unchanged and the text is returned.
        if (startAtLoginError.isEmpty()) {
            m_settings->startAtLogin = on;
            emit settingsChanged();
        }
        co_return startAtLoginError;
    }
    void shutDown() override { calls << QStringLiteral("shutDown"); }

    // Updates: every check ends at once with updateResult.
    bool isCheckingForUpdate() const override { return false; }
    QCoro::Task<> checkForUpdates(bool announce) override
    {
        // announce is logged as 0 or 1, e.g. "checkForUpdates 1".
        calls << QStringLiteral("checkForUpdates %1").arg(int(announce));
        // Emitted before the task ends, which is why isCheckingForUpdate can answer false.
        emit updateChecked(updateResult, announce);
        co_return;
    }
    bool isDownloadingUpdate() const override { return false; }
    QCoro::Task<UpdateDownloadResult> downloadUpdate(UpdateInfo info, UpdateService::ProgressFn) override
    {
        calls << QStringLiteral("downloadUpdate ") + info.version;
        // Every download fails with an empty path and this message.
        co_return UpdateDownloadResult{QString(), QStringLiteral("no downloads here")};
    }
    void cancelUpdateDownload() override { calls << QStringLiteral("cancelUpdateDownload"); }
    QCoro::Task<bool> installUpdate(QString path) override
    {
        calls << QStringLiteral("installUpdate ") + path;
        // Every install reports failure.
        co_return false;
    }

    // Sound: the choices are only recorded.
    bool audioEnabled() const override { return m_audio; }
    QCoro::Task<> setAudioEnabled(bool on) override
    {
        // Logged as "audio 1" or "audio 0"; audioChanged follows so the switch redraws.
        calls << QStringLiteral("audio %1").arg(int(on));
        m_audio = on;
        emit audioChanged();
        co_return;
    }
    QCoro::Task<> setAudioLowLatency(bool on) override
    {
        calls << QStringLiteral("lowLatency %1").arg(int(on));
        co_return;
    }
    void selectAudioDevice(const QString &index) override { calls << QStringLiteral("select ") + index; }
    QCoro::Task<bool> switchAudioDevice(QString index) override
    {
        calls << QStringLiteral("switch ") + index;
        // switchSucceeds lets a test choose whether the device switch works.
        co_return switchSucceeds;
    }

    // Approval, as the input server and the trusted list would notify it.
    void setPendingApproval(const QString &address)
    {
        // Only the address is known; the other fields are empty or false.
        setPendingApproval(PendingApproval{address, QString(), QString(), false});
    }
    void setPendingApproval(const PendingApproval &pending)
    {
        m_pending = pending;
        emit approvalChanged();
    }
    // That many plain phones, by address.
    void setTrustedPhoneCount(int count)
    {
        QList<TrustedPhone> phones;
        for (int i = 0; i < count; ++i)
            phones << TrustedPhone{QByteArray(), QString(), QStringLiteral("10.0.0.%1").arg(i + 1)};
        setTrustedPhones(phones);
    }
    void setTrustedPhones(const QList<TrustedPhone> &phones)
    {
        m_trusted = phones;
        emit trustedPhonesChanged();
    }
    PendingApproval pendingApproval() const override { return m_pending; }
    void allowPhone(const QString &address, const QString &code) override
    {
        calls << (QStringLiteral("allowPhone ") + address + (code.isEmpty() ? QString() : u' ' + code));
    }
    void denyPhone(const QString &address, const QString &code) override
    {
        calls << (QStringLiteral("denyPhone ") + address + (code.isEmpty() ? QString() : u' ' + code));
    }
    int trustedPhoneCount() const override { return int(m_trusted.size()); }
    QList<TrustedPhone> trustedPhoneList() const override { return m_trusted; }
    bool removeTrustedPhone(const TrustedPhone &phone, QString *error) override
    {
        // Logged by name for a sealed phone and by address otherwise, before the error check, so
        // failed calls are recorded too.
        calls << QStringLiteral("removeTrustedPhone ") + (phone.sealed() ? phone.name : phone.address);
        if (!forgetError.isEmpty()) {
            if (error)
                *error = forgetError;
            return false;
        }
        QList<TrustedPhone> left = m_trusted;
        // Drops every entry equal to phone; a phone not in the list leaves it unchanged but still
        // returns true.
        left.removeAll(phone);
        setTrustedPhones(left);
        return true;
    }
    bool forgetTrustedPhones(QString *error) override
    {
        calls << QStringLiteral("forgetTrustedPhones");
        if (!forgetError.isEmpty()) {
            if (error)
                *error = forgetError;
            return false;
        }
        // Empties the list and emits trustedPhonesChanged.
        setTrustedPhoneCount(0);
        return true;
    }
    // Null unless the test sets web.
    WebRemoteApi *webRemote() const override { return web; }

    DataUsage usage;
    ServerSettings stored;       // what start-up "loads"
    bool holdStartUp = false;
    FirstEvent startUpGate;      // lets a held start-up go on
    QString startAtLoginError;   // what setStartAtLogin answers
    QString forgetError;         // what forgetTrustedPhones fails with
    WebRemoteApi *web = nullptr; // the test's, when it wants the card
    UpdateCheckResult updateResult; // what every update check ends with (error by default)
    bool switchSucceeds = true;     // what switchAudioDevice answers
    // Every call the screen made, in order; tests compare it or clear it.
    QStringList calls;

private:
    ServerState m_state = ServerState::stopped;
    QString m_client;
    QString m_error;
    QString m_ip = QStringLiteral("127.0.0.1");
    bool m_sealed = true;
    QString m_name;
    PendingApproval m_pending;
    // One plain phone by default, so trustedPhoneCount starts at 1.
    QList<TrustedPhone> m_trusted{TrustedPhone{QByteArray(), QString(), QStringLiteral("10.0.0.1")}};
    bool m_audio = false;
    std::optional<ServerSettings> m_settings;
};

} // namespace tw::test
