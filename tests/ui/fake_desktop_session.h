#pragma once

#include "core/first_event.h"
#include "desktop/audio/capture_control.h"
#include "desktop/data_usage.h"
#include "desktop/desktop_session_api.h"

#include <QStringList>

namespace tw::test {

// Says what the audio card asked of the capture.
class RecordingCapture final : public CaptureControl {
public:
    void setLowLatency(bool on) override { calls << QStringLiteral("lowLatency %1").arg(int(on)); }
    void setSelectedDeviceIndex(const QString &index) override { calls << QStringLiteral("device ") + index; }
    QCoro::Task<> startCapturing() override { calls << QStringLiteral("start"); co_return; }
    QCoro::Task<> stopCapturing() override { calls << QStringLiteral("stop"); co_return; }
    bool isRunning() const override { return false; }
    QStringList calls;
};

// A desktop session without sockets for the screen's tests: its state is
// whatever the test sets, and it records every call the screen makes.
class FakeDesktopSession final : public DesktopSessionApi {
    Q_OBJECT
public:
    explicit FakeDesktopSession(Clock *clock, QObject *parent = nullptr) : DesktopSessionApi(parent), usage(clock) {}

    // The server's side, as the input server would notify it.
    void setState(ServerState state, const QString &client = {}, const QString &error = {})
    {
        m_state = state;
        m_client = client;
        m_error = error;
        emit serverChanged();
    }
    void setLocalIP(const QString &ip)
    {
        m_ip = ip;
        emit serverChanged();
    }

    ServerState state() const override { return m_state; }
    QString clientAddress() const override { return m_client; }
    QString errorMessage() const override { return m_error; }
    QString localIP() const override { return m_ip; }
    DataUsage *dataUsage() const override { return const_cast<DataUsage *>(&usage); }
    std::optional<ServerSettings> &settings() override { return m_settings; }
    void saveSettings() override { calls << QStringLiteral("saveSettings"); }

    // Runs the screen's steps; holds after the first one while holdStartUp.
    QCoro::Task<> startUp(StartupSteps steps) override
    {
        calls << QStringLiteral("startUp");
        if (steps.beforeServices)
            co_await steps.beforeServices();
        m_settings = stored;
        if (steps.settingsLoaded)
            steps.settingsLoaded();
        if (holdStartUp)
            co_await startUpGate.wait();
        setState(ServerState::waitingForClient);
    }
    QCoro::Task<> startServer() override { calls << QStringLiteral("startServer"); co_return; }
    QCoro::Task<> stopServer() override { calls << QStringLiteral("stopServer"); co_return; }
    QCoro::Task<> restart() override { calls << QStringLiteral("restart"); co_return; }
    void setUseCustomCursor(bool on) override
    {
        calls << (on ? QStringLiteral("cursor on") : QStringLiteral("cursor off"));
        m_settings->useCustomCursor = on;
        emit settingsChanged();
    }
    QCoro::Task<QString> setStartAtLogin(bool on) override
    {
        calls << (on ? QStringLiteral("startAtLogin on") : QStringLiteral("startAtLogin off"));
        if (startAtLoginError.isEmpty()) {
            m_settings->startAtLogin = on;
            emit settingsChanged();
        }
        co_return startAtLoginError;
    }
    CaptureControl *capture() override { return &recordingCapture; }
    void shutDown() override { calls << QStringLiteral("shutDown"); }

    // Approval, as the input server and the trusted list would notify it.
    void setPendingApproval(const QString &address)
    {
        m_pending = address;
        emit approvalChanged();
    }
    void setTrustedPhoneCount(int count)
    {
        m_trusted = count;
        emit trustedPhonesChanged();
    }
    QString pendingApprovalAddress() const override { return m_pending; }
    void allowPhone(const QString &address) override { calls << QStringLiteral("allowPhone ") + address; }
    void denyPhone(const QString &address) override { calls << QStringLiteral("denyPhone ") + address; }
    int trustedPhoneCount() const override { return m_trusted; }
    bool forgetTrustedPhones(QString *error) override
    {
        calls << QStringLiteral("forgetTrustedPhones");
        if (!forgetError.isEmpty()) {
            if (error)
                *error = forgetError;
            return false;
        }
        setTrustedPhoneCount(0);
        return true;
    }
    WebRemoteServer *webRemote() const override { return web; }

    DataUsage usage;
    ServerSettings stored;       // what start-up "loads"
    bool holdStartUp = false;
    FirstEvent startUpGate;      // lets a held start-up go on
    QString startAtLoginError;   // what setStartAtLogin answers
    QString forgetError;         // what forgetTrustedPhones fails with
    WebRemoteServer *web = nullptr; // the test's, when it wants the card
    QStringList calls;
    RecordingCapture recordingCapture;

private:
    ServerState m_state = ServerState::stopped;
    QString m_client;
    QString m_error;
    QString m_ip = QStringLiteral("127.0.0.1");
    QString m_pending;
    int m_trusted = 1;
    std::optional<ServerSettings> m_settings;
};

} // namespace tw::test
