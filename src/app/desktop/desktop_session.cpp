#include "desktop/desktop_session.h"

#include "core/clock.h"
#include "core/log.h"
#include "desktop/audio/audio_capture_service.h"
#include "desktop/audio/capture_control.h"
#include "desktop/auto_start_service.h"
#include "desktop/data_usage.h"
#include "desktop/discovery_service.h"
#include "desktop/firewall_service.h"
#include "desktop/mouse_controller.h"
#include "desktop/trusted_phones.h"
#include "desktop/web_remote/web_remote_server.h"
#include "platform/cursor_service.h"
#include "platform/preferences_store.h"

#include <QTcpSocket>

namespace tw {

DesktopSession::DesktopSession(QObject *parent) : DesktopSession(Options{}, parent) {}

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
    if (m_capture)
        m_capture->stopCapturing(); // not awaited: the session is going
    disconnect(m_server, nullptr, this, nullptr);
    // Browsers first: nothing of theirs reaches the controller from here on.
    delete m_webRemote;
    m_webRemote = nullptr;
    m_server->dispose();
    // The program may be ending: nothing the phone pressed stays down.
    releaseInput();
    m_discovery->stop();
}

// --- the services -------------------------------------------------------------

void DesktopSession::createServices()
{
    ServerService::Options server = m_options.serverOptions;
    if (!server.clock)
        server.clock = m_clock;
    if (!server.dataUsage)
        server.dataUsage = m_usage;
    if (!server.trustedPhones)
        server.trustedPhones = new TrustedPhones(m_preferences, this);
    m_trustedPhones = server.trustedPhones;
    const QHostAddress bindAddress = server.bindAddress;
    m_server = new ServerService(std::move(server), this);

    m_discovery = new DiscoveryService(m_options.discoveryPort, m_clock, this);

    WebRemoteServer::Options web;
    web.port = m_options.webRemotePort;
    web.bindAddress = bindAddress;
    web.preferences = m_preferences;
    web.clock = m_clock;
    web.dispatchEvent = [this](const MouseEvent &event) { routeEvent(event); };
    m_webRemote = new WebRemoteServer(std::move(web), this);

    // The capture is made when the audio card first asks for it: the
    // platform's capture source is looked at only when sound is wanted.
    // The sound goes to the connected phone only, like files and commands.
    if (!m_options.createCapture)
        m_options.createCapture = [server = QPointer<ServerService>(m_server)] {
            AudioCaptureService::Options options;
            options.admits = [server](const QString &address) {
                return server && server->state() == ServerState::clientConnected
                    && server->clientAddress() == address;
            };
            return std::make_unique<AudioCaptureControl>(std::make_unique<AudioCaptureService>(std::move(options)));
        };
}

void DesktopSession::connectServices()
{
    connect(m_server, &ServerService::changed, this, &DesktopSession::onServerChanged);
    connect(m_server, &ServerService::mouseEvent, this, &DesktopSession::routeEvent);
    connect(m_server, &ServerService::clientLeft, this, &DesktopSession::releaseInput);
    connect(m_server, &ServerService::approvalChanged, this, &DesktopSessionApi::approvalChanged);
    connect(m_trustedPhones, &TrustedPhones::changed, this, &DesktopSessionApi::trustedPhonesChanged);
}

CaptureControl *DesktopSession::capture()
{
    if (!m_capture)
        m_capture = m_options.createCapture();
    return m_capture.get();
}

// --- input --------------------------------------------------------------------

void DesktopSession::routeEvent(const MouseEvent &event)
{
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

void DesktopSession::onServerChanged()
{
    applyCursor();
    syncWebRemote();
    emit serverChanged();
}

void DesktopSession::syncWebRemote()
{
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

QString DesktopSession::pendingApprovalAddress() const { return m_server->pendingApprovalAddress(); }
void DesktopSession::allowPhone(const QString &address) { m_server->allowPhone(address); }
void DesktopSession::denyPhone(const QString &address) { m_server->denyPhone(address); }
int DesktopSession::trustedPhoneCount() const { return m_trustedPhones->count(); }
bool DesktopSession::forgetTrustedPhones(QString *error) { return m_trustedPhones->forgetAll(error); }

void DesktopSession::applyCursor()
{
    CursorService::apply(m_settings && m_settings->useCustomCursor, state() == ServerState::clientConnected);
}

void DesktopSession::setStage(Stage stage) { m_stage = stage; }

// --- start-up -----------------------------------------------------------------

QCoro::Task<> DesktopSession::startUp(StartupSteps steps)
{
    QPointer<DesktopSession> self(this);
    setStage(Stage::preparing);

    // Firewall step and settings together; both answer at once here.
    const FirewallResult firewall = co_await FirewallService::ensureRules();
    const ServerSettings loaded = ServerSettings::load(m_preferences);
    if (!self)
        co_return;
    Q_UNUSED(firewall);

    if (!m_beforeServicesDone) {
        m_beforeServicesDone = true;
        if (steps.beforeServices) {
            co_await steps.beforeServices();
            if (!self)
                co_return;
        }
    }

    m_settings = loaded;
    if (steps.settingsLoaded)
        steps.settingsLoaded();

    co_await syncStartAtLogin();
    if (!self)
        co_return;

    setStage(Stage::waitingBeforeStart);
    co_await m_clock->sleep(settleMs);
    if (!self)
        co_return;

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
    if (ip.isEmpty())
        return;
    auto *socket = new QTcpSocket(this);
    auto finish = [socket] {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    };
    connect(socket, &QTcpSocket::connected, socket, finish);
    connect(socket, &QTcpSocket::errorOccurred, socket, finish);
    m_clock->singleShot(selfProbeTimeoutMs, socket, finish);
    socket->connectToHost(ip, m_server->controlPort());
}

QCoro::Task<> DesktopSession::syncStartAtLogin()
{
    QPointer<DesktopSession> self(this);
    const bool enabled = co_await AutoStartService::isEnabled(m_options.autoStart);
    if (!self || !m_settings)
        co_return;
    m_settings->startAtLogin = enabled;
    emit settingsChanged();
    QString error;
    if (!m_settings->save(m_preferences, &error))
        twLog(QString(), QStringLiteral("Failed to read start-at-login state: ") + error);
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
    if (!m_settings || m_startAtLoginBusy)
        co_return QString();
    QPointer<DesktopSession> self(this);
    m_startAtLoginBusy = true;
    QString error;
    if (on)
        error = co_await AutoStartService::enable(m_options.autoStart);
    else
        error = co_await AutoStartService::disable(m_options.autoStart);
    if (!self)
        co_return QString();
    m_startAtLoginBusy = false;
    if (error.isEmpty() && m_settings) {
        m_settings->startAtLogin = on;
        emit settingsChanged();
        m_settings->save(m_preferences, &error);
    }
    if (!error.isEmpty())
        twLog(QString(), QStringLiteral("Could not update startup setting: ") + error);
    co_return error;
}

void DesktopSession::shutDown()
{
    CursorService::restore();
    m_webRemote->stop();
    if (m_capture)
        m_capture->stopCapturing();
    m_server->stop(); // not awaited: the process is about to end
}

} // namespace tw
