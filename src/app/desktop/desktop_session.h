#pragma once

#include "desktop/desktop_session_api.h"
#include "protocol/audio_protocol.h"
#include "protocol/discovery.h"
#include "security/identity.h"

#include <QPointer>
#include <functional>
#include <memory>

namespace tw {

class AutoStartBackend;
class CaptureControl;
class CaptureOnConnect;
class Clock;
class DiscoveryService;
class MouseController;
class PreferencesStore;
class TrustedPhones;
class WebRemoteServer;

// The desktop role's composition root, without a widget: the input server
// (with the file and command server it starts), the discovery responder, the
// mouse controller its events go to, the web remote, the update service, the
// sound capture with its stream server and the rule that starts it when a
// phone connects, the cursor and start at login. Runs the start-up sequence
// and the self-probe; the server screen, when there is one, draws it and
// calls it.
class DesktopSession final : public DesktopSessionApi {
    Q_OBJECT
public:
    static constexpr int settleMs = 300;
    static constexpr int selfProbeTimeoutMs = 500;

    struct Options {
        // Ports, bind address, file server factory, …; clock and meter default to the session's.
        ServerService::Options serverOptions;
        quint16 discoveryPort = discovery::port;
        Clock *clock = nullptr;                  // the system clock when null
        DataUsage *dataUsage = nullptr;          // the process-wide meter when null
        PreferencesStore *preferences = nullptr; // the process-wide store when null
        AutoStartBackend *autoStart = nullptr;   // the platform's when null
        // Where decoded input goes; the process-wide controller (made at the first event) when null.
        MouseController *controller = nullptr;
        // The sound capture; an AudioCaptureService on audioStreamPort,
        // streaming to the connected phone only, when empty.
        std::function<std::unique_ptr<CaptureControl>()> createCapture;
        quint16 audioStreamPort = audio::streamPort; // 0: any free one
        // Where updates come from and how they are installed; the clock defaults to the session's.
        UpdateService::Options updateOptions;
        // The web remote's TCP port (0: any free one); it listens on the
        // server's bind address.
        quint16 webRemotePort = 52007;
    };

    // Where start-up is; tests step the clock when it waits.
    enum class Stage { notStarted, preparing, waitingBeforeStart, startingServer, waitingBeforeProbe, finished };

    explicit DesktopSession(QObject *parent = nullptr);
    explicit DesktopSession(Options options, QObject *parent = nullptr);
    // Lets go of everything: cursor, capture, server (disposed), held input, discovery.
    ~DesktopSession() override;

    ServerState state() const override;
    QString clientAddress() const override;
    QString errorMessage() const override;
    QString localIP() const override;
    DataUsage *dataUsage() const override { return m_usage; }
    std::optional<ServerSettings> &settings() override { return m_settings; }
    void saveSettings() override;

    QCoro::Task<> startUp() override;
    QCoro::Task<> startServer() override;
    QCoro::Task<> stopServer() override;
    QCoro::Task<> restart() override;
    void setUseCustomCursor(bool on) override;
    QCoro::Task<QString> setStartAtLogin(bool on) override;
    bool isCheckingForUpdate() const override { return m_checkingForUpdate; }
    QCoro::Task<> checkForUpdates(bool announce) override;
    bool isDownloadingUpdate() const override;
    QCoro::Task<UpdateDownloadResult> downloadUpdate(UpdateInfo info, UpdateService::ProgressFn onProgress) override;
    void cancelUpdateDownload() override;
    QCoro::Task<bool> installUpdate(QString path) override;
    bool audioEnabled() const override;
    QCoro::Task<> setAudioEnabled(bool on) override;
    QCoro::Task<> setAudioLowLatency(bool on) override;
    void selectAudioDevice(const QString &index) override;
    QCoro::Task<bool> switchAudioDevice(QString index) override;
    bool clientSealed() const override;
    QString clientName() const override;
    PendingApproval pendingApproval() const override;
    void allowPhone(const QString &address, const QString &code = QString()) override;
    void denyPhone(const QString &address, const QString &code = QString()) override;
    int trustedPhoneCount() const override;
    QList<TrustedPhone> trustedPhoneList() const override;
    bool removeTrustedPhone(const TrustedPhone &phone, QString *error = nullptr) override;
    bool forgetTrustedPhones(QString *error = nullptr) override;
    WebRemoteApi *webRemote() const override;
    void shutDown() override;

    // Opens one connection to our own control port and drops it; whatever
    // happens to it is ignored. Start-up and restart call it after settleMs.
    void selfProbe();
    // One decoded event to the controller, by its kind.
    void routeEvent(const MouseEvent &event);
    // The phone has gone: nothing it pressed stays down.
    void releaseInput();

    Stage stage() const { return m_stage; }
    ServerService *server() const { return m_server; }
    DiscoveryService *discovery() const { return m_discovery; }
    TrustedPhones *trustedPhones() const { return m_trustedPhones; }
    Clock *clock() const { return m_clock; }
    UpdateService *updateService() const { return m_updates; }
    WebRemoteServer *webRemoteServer() const { return m_webRemote; }
    // The sound capture, made at the first call (or when capture first starts).
    CaptureControl *capture();

private:
    void createServices();
    void connectServices();
    void onServerChanged();
    // The web remote runs while the input server does.
    void syncWebRemote();
    void applyCursor();
    void setStage(Stage stage);
    QCoro::Task<> syncStartAtLogin();
    QCoro::Task<> probeAfterSettling();

    Options m_options;
    Clock *m_clock;
    DataUsage *m_usage;
    PreferencesStore *m_preferences;

    ServerService *m_server = nullptr;
    DiscoveryService *m_discovery = nullptr;
    TrustedPhones *m_trustedPhones = nullptr;
    WebRemoteServer *m_webRemote = nullptr;
    UpdateService *m_updates = nullptr;
    CaptureOnConnect *m_capture = nullptr;

    // The key pair kept in the session's own store, when it was given one.
    std::optional<Identity> m_identity;
    std::optional<ServerSettings> m_settings;
    Stage m_stage = Stage::notStarted;
    bool m_startupUpdateCheckDone = false;
    bool m_checkingForUpdate = false;
    bool m_startAtLoginBusy = false;
};

} // namespace tw
