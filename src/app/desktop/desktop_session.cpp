/*
 * Builds the desktop side's services, wires them together, and drives them from the input server's
 * state. The constructor creates the server, the discovery responder, the web remote, the update
 * service and the capture policy, then connects the server's signals to this session. From then on
 * onServerChanged updates the cursor, starts or stops the web remote, and starts or stops capture.
 * startUp runs a staged sequence: a silent update check, loading settings, syncing start at login,
 * a settle pause, discovery, the server start and a self-probe. Every coroutine that goes on after
 * an await keeps a QPointer to the session and returns once the session is gone.
 */
#include "desktop/desktop_session.h"

#include "core/clock.h"
#include "core/log.h"
#include "desktop/audio/audio_capture_service.h"
#include "desktop/audio/capture_control.h"
#include "desktop/auto_start_service.h"
#include "desktop/data_usage.h"
#include "desktop/discovery_service.h"
#include "desktop/mouse_controller.h"
#include "desktop/trusted_phones.h"
#include "desktop/web_remote/web_remote_server.h"
#include "platform/cursor_service.h"
#include "platform/preferences_store.h"

#include <QTcpSocket>

namespace tw {

DesktopSession::DesktopSession(QObject *parent) : DesktopSession(Options{}, parent) {}

// Each null option falls back to a process-wide default. These initializers read m_options, which
// is declared first, and createServices depends on all of them.
DesktopSession::DesktopSession(Options options, QObject *parent)
    : DesktopSessionApi(parent),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : Clock::system()),
      m_usage(m_options.dataUsage ? m_options.dataUsage : &DataUsage::instance()),
      m_preferences(m_options.preferences ? m_options.preferences : PreferencesStore::instance())
{
    createServices();
    connectServices();
}

DesktopSession::~DesktopSession()
{
    CursorService::restore();
    // Not awaited: the session is going.
    delete m_capture;
    m_capture = nullptr;
    // Cut before disposal, so the server's last state changes cannot reach onServerChanged, which
    // would touch the deleted capture and web remote.
    disconnect(m_server, nullptr, this, nullptr);
    // Browsers first: nothing of theirs reaches the controller from here on.
    delete m_webRemote;
    m_webRemote = nullptr;
    // The server is disposed before input is released, so no new event can press a key after the
    // release.
    m_server->dispose();
    // The program may be ending: nothing the phone pressed stays down.
    releaseInput();
    m_discovery->stop();
}

// --- the services -------------------------------------------------------------

void DesktopSession::createServices()
{
    // A copy of the caller's options. The session's clock, its meter and a TrustedPhones on its
    // store fill whatever was left null.
    ServerService::Options server = m_options.serverOptions;
    if (!server.clock)
        server.clock = m_clock;
    if (!server.dataUsage)
        server.dataUsage = m_usage;
    if (!server.trustedPhones)
        server.trustedPhones = new TrustedPhones(m_preferences, this);
    m_trustedPhones = server.trustedPhones;
    // The key pair lives beside the trusted phones; the process's own
    // (same store) when none was given.
    if (!server.identity && m_options.preferences) {
        QString error;
        m_identity = Identity::loadOrCreate(m_preferences, QString(), &error);
        // A failed load is logged, and the server is then given a null identity.
        if (!m_identity)
            twLog(QStringLiteral("TW Server: "), QStringLiteral("No key pair: ") + error);
        // Points into the optional member, which lives as long as the session that owns the
        // server.
        server.identity = m_identity ? &*m_identity : nullptr;
    }
    // Read before the move below, since server is moved into the ServerService.
    const QHostAddress bindAddress = server.bindAddress;
    m_server = new ServerService(std::move(server), this);

    m_discovery = new DiscoveryService(m_options.discoveryPort, m_clock, this);

    WebRemoteServer::Options web;
    web.port = m_options.webRemotePort;
    web.bindAddress = bindAddress;
    web.preferences = m_preferences;
    web.clock = m_clock;
    // Browser input takes the same route as the phone's, through routeEvent.
    web.dispatchEvent = [this](const MouseEvent &event) { routeEvent(event); };
    m_webRemote = new WebRemoteServer(std::move(web), this);

    UpdateService::Options updates = m_options.updateOptions;
    if (!updates.clock)
        updates.clock = m_clock;
    m_updates = new UpdateService(std::move(updates), this);

    // The sound goes to the connected phone only, like files and commands.
    CaptureOnConnect::Options capture;
    capture.createCapture = m_options.createCapture;
    if (!capture.createCapture)
        capture.createCapture = [server = QPointer<ServerService>(m_server), port = m_options.audioStreamPort] {
            AudioCaptureService::Options options;
            options.port = port;
            // A phone that paired is heard only through TLS with its key; a
            // version 1 phone only in plain from its address.
            options.admits = [server](const QString &address, const QByteArray &keyId) {
                // All three must match. A connection from the connected phone's address but with
                // another key id is refused.
                return server && server->state() == ServerState::clientConnected
                    && server->clientAddress() == address && server->clientKeyId() == keyId;
            };
            return std::make_unique<AudioCaptureControl>(std::make_unique<AudioCaptureService>(std::move(options)));
        };
    // Read live at each call, so the policy always sees the server's current state.
    capture.phoneConnected = [this] { return state() == ServerState::clientConnected; };
    // False until startUp has loaded the settings.
    capture.lowLatency = [this] { return m_settings && m_settings->audioLowLatency; };
    capture.clock = m_clock;
    m_capture = new CaptureOnConnect(std::move(capture), this);
}

void DesktopSession::connectServices()
{
    connect(m_server, &ServerService::changed, this, &DesktopSession::onServerChanged);
    connect(m_server, &ServerService::mouseEvent, this, &DesktopSession::routeEvent);
    connect(m_server, &ServerService::clientLeft, this, &DesktopSession::releaseInput);
    connect(m_server, &ServerService::approvalChanged, this, &DesktopSessionApi::approvalChanged);
    connect(m_trustedPhones, &TrustedPhones::changed, this, &DesktopSessionApi::trustedPhonesChanged);
    // `tarnwick --trust` writes from another process: the row follows.
    m_trustedPhones->watch(m_clock);
}

CaptureControl *DesktopSession::capture() { return m_capture->capture(); }

WebRemoteApi *DesktopSession::webRemote() const { return m_webRemote; }

// --- input --------------------------------------------------------------------

void DesktopSession::routeEvent(const MouseEvent &event)
{
    // With no injected controller, the process-wide one is made by the first event that arrives.
    MouseController &controller = m_options.controller ? *m_options.controller : MouseController::instance();
    controller.dispatch(event);
}

void DesktopSession::releaseInput()
{
    if (m_options.controller)
        m_options.controller->releaseHeld();
    else
        MouseController::releaseHeldInput(); // never creates the controller
}

// --- state --------------------------------------------------------------------

ServerState DesktopSession::state() const { return m_server->state(); }
QString DesktopSession::clientAddress() const { return m_server->clientAddress(); }
QString DesktopSession::errorMessage() const { return m_server->errorMessage(); }
QString DesktopSession::localIP() const { return m_server->localIP(); }

// The cursor and web remote are updated before capture, and listeners hear serverChanged only
// after all three.
void DesktopSession::onServerChanged()
{
    applyCursor();
    syncWebRemote();
    // Capture follows the phone.
    switch (state()) {
    case ServerState::clientConnected:
        m_capture->startIfNeeded();
        break;
    case ServerState::waitingForClient:
    case ServerState::stopped:
        m_capture->stop(); // not awaited: the state may change again meanwhile
        break;
    case ServerState::starting:
    case ServerState::error:
        break;
    }
    emit serverChanged();
}

void DesktopSession::syncWebRemote()
{
    // starting is transient and changes nothing; error stops the web remote, as stopped does.
    switch (state()) {
    case ServerState::waitingForClient:
    case ServerState::clientConnected:
        m_webRemote->start();
        break;
    case ServerState::stopped:
    case ServerState::error:
        m_webRemote->stop();
        break;
    case ServerState::starting:
        break;
    }
}

// --- approval of new phones ---------------------------------------------------

bool DesktopSession::clientSealed() const { return m_server->clientSealed(); }
QString DesktopSession::clientName() const { return m_server->clientName(); }
PendingApproval DesktopSession::pendingApproval() const { return m_server->pendingApproval(); }
void DesktopSession::allowPhone(const QString &address, const QString &code) { m_server->allowPhone(address, code); }
void DesktopSession::denyPhone(const QString &address, const QString &code) { m_server->denyPhone(address, code); }
int DesktopSession::trustedPhoneCount() const { return m_trustedPhones->count(); }
QList<TrustedPhone> DesktopSession::trustedPhoneList() const { return m_trustedPhones->phones(); }
bool DesktopSession::removeTrustedPhone(const TrustedPhone &phone, QString *error)
{
    return m_trustedPhones->remove(phone, error);
}
bool DesktopSession::forgetTrustedPhones(QString *error) { return m_trustedPhones->forgetAll(error); }

void DesktopSession::applyCursor()
{
    CursorService::apply(m_settings && m_settings->useCustomCursor, state() == ServerState::clientConnected);
}

void DesktopSession::setStage(Stage stage) { m_stage = stage; }

// --- start-up -----------------------------------------------------------------

QCoro::Task<> DesktopSession::startUp()
{
    QPointer<DesktopSession> self(this);
    setStage(Stage::preparing);
    // Loaded now but only published after the update check, so nothing sees the settings while the
    // check runs.
    const ServerSettings loaded = ServerSettings::load(m_preferences);

    // Silent: neither an up-to-date result nor a failure is announced, and
    // nothing starts before it has ended, however long that takes.
    if (!m_startupUpdateCheckDone) {
        // Set before awaiting, so a second startUp skips the check even while the first is still
        // suspended in it.
        m_startupUpdateCheckDone = true;
        co_await checkForUpdates(false);
        if (!self)
            co_return;
    }

    m_settings = loaded;
    // Only stores the switch. Capture starts later, when the server reports a connected phone.
    m_capture->setStreaming(loaded.audioEnabled);
    emit settingsLoaded();
    emit audioChanged();

    // Needs m_settings, which is why it comes after the settings are published.
    co_await syncStartAtLogin();
    if (!self)
        co_return;

    setStage(Stage::waitingBeforeStart);
    // A settleMs (300 ms) pause on the session's clock, which tests step forward at
    // Stage::waitingBeforeStart.
    co_await m_clock->sleep(settleMs);
    if (!self)
        co_return;

    // Discovery answers only while the server runs, and the QPointer makes it answer false once
    // the server is deleted.
    m_discovery->start([server = QPointer<ServerService>(m_server)] { return server && server->isRunning(); });

    setStage(Stage::startingServer);
    co_await m_server->start();
    if (!self)
        co_return;

    co_await probeAfterSettling();
    if (!self)
        co_return;
    setStage(Stage::finished);
    emit startupFinished();
}

QCoro::Task<> DesktopSession::probeAfterSettling()
{
    QPointer<DesktopSession> self(this);
    setStage(Stage::waitingBeforeProbe);
    co_await m_clock->sleep(settleMs);
    if (self)
        selfProbe();
}

void DesktopSession::selfProbe()
{
    const QString ip = m_server->localIP();
    // With no local IP there is no address to connect to, so no probe is made.
    if (ip.isEmpty())
        return;
    auto *socket = new QTcpSocket(this);
    // Runs on connect, on error or at the timeout. Dropping the connections first means abort's
    // own error cannot call it again.
    auto finish = [socket] {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    };
    connect(socket, &QTcpSocket::connected, socket, finish);
    connect(socket, &QTcpSocket::errorOccurred, socket, finish);
    // The socket is the timer's context, which bounds the attempt at selfProbeTimeoutMs (500 ms)
    // when neither signal arrives.
    m_clock->singleShot(selfProbeTimeoutMs, socket, finish);
    socket->connectToHost(ip, m_server->controlPort());
}

QCoro::Task<> DesktopSession::syncStartAtLogin()
{
    QPointer<DesktopSession> self(this);
    // The system's registration wins: the stored flag is overwritten with it and saved.
    const bool enabled = co_await AutoStartService::isEnabled(m_options.autoStart);
    // Settings can still be empty here, and then nothing is stored.
    if (!self || !m_settings)
        co_return;
    m_settings->startAtLogin = enabled;
    emit settingsChanged();
    QString error;
    if (!m_settings->save(m_preferences, &error))
        twLog(QString(), QStringLiteral("Failed to save the start-at-login state: ") + error);
}

// --- the screen's controls ----------------------------------------------------

QCoro::Task<> DesktopSession::startServer() { return m_server->start(); }

QCoro::Task<> DesktopSession::stopServer() { return m_server->stop(); }

QCoro::Task<> DesktopSession::restart()
{
    QPointer<DesktopSession> self(this);
    co_await m_server->stop();
    if (!self)
        co_return;
    co_await m_server->start();
    if (!self)
        co_return;
    co_await probeAfterSettling();
}

void DesktopSession::saveSettings()
{
    QString error;
    if (m_settings && !m_settings->save(m_preferences, &error))
        twLog(QString(), QStringLiteral("Failed to save settings: ") + error);
}

void DesktopSession::setUseCustomCursor(bool on)
{
    if (!m_settings)
        return;
    m_settings->useCustomCursor = on;
    emit settingsChanged();
    saveSettings();
    applyCursor();
}

QCoro::Task<QString> DesktopSession::setStartAtLogin(bool on)
{
    // A call while another is running, or before settings load, is ignored and reports no error.
    if (!m_settings || m_startAtLoginBusy)
        co_return QString();
    QPointer<DesktopSession> self(this);
    m_startAtLoginBusy = true;
    QString error;
    if (on)
        error = co_await AutoStartService::enable(m_options.autoStart);
    else
        error = co_await AutoStartService::disable(m_options.autoStart);
    // If the session is gone, the busy flag goes with it, so only a surviving session clears it.
    if (!self)
        co_return QString();
    m_startAtLoginBusy = false;
    if (error.isEmpty() && m_settings) {
        m_settings->startAtLogin = on;
        emit settingsChanged();
        // A save failure fills error, so it is logged and returned like a backend failure.
        m_settings->save(m_preferences, &error);
    }
    if (!error.isEmpty())
        twLog(QString(), QStringLiteral("Could not update startup setting: ") + error);
    co_return error;
}

// --- updates ------------------------------------------------------------------

QCoro::Task<> DesktopSession::checkForUpdates(bool announce)
{
    // A check already running, or a download in progress, makes this a no-op.
    if (m_checkingForUpdate || m_updates->isDownloading())
        co_return;
    QPointer<DesktopSession> self(this);
    m_checkingForUpdate = true;
    emit updateCheckChanged();
    const UpdateCheckResult result = co_await m_updates->checkForUpdate();
    if (!self)
        co_return;
    m_checkingForUpdate = false;
    emit updateCheckChanged();
    // announce is passed through, so the listener decides whether to show an up-to-date or failed
    // result.
    emit updateChecked(result, announce);
}

bool DesktopSession::isDownloadingUpdate() const { return m_updates->isDownloading(); }

QCoro::Task<UpdateDownloadResult> DesktopSession::downloadUpdate(UpdateInfo info, UpdateService::ProgressFn onProgress)
{
    return m_updates->downloadUpdate(std::move(info), std::move(onProgress));
}

void DesktopSession::cancelUpdateDownload() { m_updates->cancelDownload(); }

QCoro::Task<bool> DesktopSession::installUpdate(QString path) { return m_updates->installUpdate(std::move(path)); }

// --- sound ----------------------------------------------------------------------

bool DesktopSession::audioEnabled() const { return m_capture->streaming(); }

QCoro::Task<> DesktopSession::setAudioEnabled(bool on)
{
    // Stored and announced before the await, so the screen shows the choice while capture is still
    // stopping.
    m_capture->setStreaming(on);
    emit audioChanged();
    if (m_settings) {
        m_settings->audioEnabled = on;
        saveSettings();
    }
    co_await m_capture->switchStreaming(on);
}

QCoro::Task<> DesktopSession::setAudioLowLatency(bool on)
{
    if (m_settings) {
        m_settings->audioLowLatency = on;
        saveSettings();
        emit settingsChanged();
    }
    // Runs even when settings are empty. The policy then reads low latency as false.
    co_await m_capture->lowLatencyChanged();
}

void DesktopSession::selectAudioDevice(const QString &index) { m_capture->selectDevice(index); }

QCoro::Task<bool> DesktopSession::switchAudioDevice(QString index) { return m_capture->switchDevice(std::move(index)); }

void DesktopSession::shutDown()
{
    CursorService::restore();
    m_webRemote->stop();
    // existingCapture, so shutting down never creates a capture just to stop it.
    if (CaptureControl *capture = m_capture->existingCapture())
        capture->stopCapturing();
    m_server->stop(); // not awaited: the process is about to end
}

} // namespace tw
