#include "ui/desktop/server_screen.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/preferences_store.h"
#include "core/product.h"
#include "desktop/auto_start_service.h"
#include "platform/cursor_service.h"
#include "desktop/data_usage.h"
#include "desktop/discovery_service.h"
#include "desktop/firewall_service.h"
#include "desktop/mouse_controller.h"
#include "desktop/tray_service.h"
#include "ui/widgets/card.h"
#include "ui/widgets/snack_bar.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/status_light.h"
#include "ui/widgets/switch_tile.h"
#include "ui/widgets/theme.h"

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTcpSocket>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

namespace {
constexpr int kSettleMs = 300;
constexpr int kSelfProbeTimeoutMs = 500;
} // namespace

ServerScreen::ServerScreen(QWidget *parent) : ServerScreen(Dependencies{}, parent) {}

ServerScreen::ServerScreen(Dependencies deps, QWidget *parent)
    : QWidget(parent),
      m_deps(std::move(deps)),
      m_clock(m_deps.clock ? m_deps.clock : Clock::system()),
      m_usage(m_deps.dataUsage ? m_deps.dataUsage : &DataUsage::instance()),
      m_preferences(m_deps.preferences ? m_deps.preferences : PreferencesStore::instance()),
      m_tray(m_deps.tray ? m_deps.tray : &TrayService::instance())
{
    setObjectName(QStringLiteral("serverScreen"));
    if (!m_deps.dispatchEvent)
        m_deps.dispatchEvent = [](const MouseEvent &e) { MouseController::instance().dispatch(e); };
    if (!m_deps.releaseInput)
        m_deps.releaseInput = [] { MouseController::releaseHeldInput(); };
    if (!m_deps.openUrl)
        m_deps.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };

    ServerService::Options options = m_deps.serverOptions;
    if (!options.clock)
        options.clock = m_clock;
    if (!options.dataUsage)
        options.dataUsage = m_usage;
    m_server = new ServerService(std::move(options), this);
    UpdateService::Options updateOptions = m_deps.updateOptions;
    if (!updateOptions.clock)
        updateOptions.clock = m_clock;
    m_updateService = new UpdateService(std::move(updateOptions), this);

    buildView();
    buildUpdateRow();
    buildAudioCard();

    // Set-up, in order: server notifications, tray callbacks, input events;
    // the rest once the first frame is up.
    connect(m_server, &ServerService::changed, this, &ServerScreen::_onServerChanged);
    m_tray->setAboutCallback([this] { _showAboutDialog(); });
    m_tray->setHelpCallback([this] { _showHelpDialog(); });
    m_tray->setCheckForUpdatesCallback([this] { _checkForUpdates(true); });
    connect(m_server, &ServerService::mouseEvent, this, [this](const MouseEvent &e) { m_deps.dispatchEvent(e); });
    connect(m_server, &ServerService::clientLeft, this, [this] { m_deps.releaseInput(); });
    connect(m_usage, &DataUsage::changed, this, &ServerScreen::redrawStats);

    redraw();
    QMetaObject::invokeMethod(this, [this] { runStartup(); }, Qt::QueuedConnection);
}

ServerScreen::~ServerScreen()
{
    m_tray->clearCallbacks();
    CursorService::restore();
    stopAudioCapture();
    disconnect(m_server, &ServerService::mouseEvent, this, nullptr);
    disconnect(m_server, &ServerService::clientLeft, this, nullptr);
    disconnect(m_server, &ServerService::changed, this, nullptr);
    m_server->dispose();
    // The program may be ending: nothing the phone pressed stays down.
    m_deps.releaseInput();
    stopDiscovery();
}

const QStringList &ServerScreen::quickSetupLines()
{
    static const QStringList lines = {
        QStringLiteral("Install the mobile version of Tarnwick on your Android / iPhone mobile"),
        QStringLiteral("Make sure your phone and PC are on the same Wi-Fi network"),
        QStringLiteral("Open Tarnwick on your phone"),
        QStringLiteral("Enter the IP address shown above"),
        QStringLiteral("Tap Connect — your phone becomes a trackpad instantly"),
    };
    return lines;
}

QString ServerScreen::helpText()
{
    return QStringList{
        QStringLiteral("• Make sure the phone and this PC are on the same Wi-Fi network"),
        QStringLiteral("• If the phone cannot find the server, tap Connect by IP and enter the address shown at the "
                       "top of this window"),
        QStringLiteral("• Connection problems are usually caused by router AP isolation — check your router settings"),
        QStringLiteral("• Still stuck? Contact ") + product::supportEmail,
    }.join(u'\n');
}

QUrl ServerScreen::productPage()
{
    return QUrl(QStringLiteral("https://") + product::siteHost + product::productPagePath);
}

ServerScreen::StatusLook ServerScreen::statusLook(ServerState state, const QString &clientAddress,
                                                 const QString &errorMessage)
{
    switch (state) {
    case ServerState::stopped:
        return {palette::grey, QStringLiteral("Server stopped"), QStringLiteral("Tap Start to begin")};
    case ServerState::starting:
        return {palette::amber, QStringLiteral("Starting…"), QStringLiteral("Opening ports")};
    case ServerState::waitingForClient:
        return {palette::cyan, QStringLiteral("Waiting for phone"), QStringLiteral("Open Tarnwick on your phone")};
    case ServerState::clientConnected:
        return {palette::green, QStringLiteral("Phone connected"), clientAddress};
    case ServerState::error:
        return {palette::red, QStringLiteral("Error"), errorMessage};
    }
    return {};
}

// --- drawing -----------------------------------------------------------------

void ServerScreen::redraw()
{
    m_loadingSpinner->parentWidget()->setVisible(m_loading);
    m_body->setVisible(!m_loading);

    const ServerState state = m_server->state();
    const StatusLook look = statusLook(state, m_server->clientAddress(), m_server->errorMessage());
    m_statusLight->setColor(look.light);
    m_statusTitle->setText(look.title);
    m_statusSubtitle->setText(look.subtitle);

    const QString ip = m_server->localIP();
    const bool hasAddress = !ip.isEmpty() && ip != QLatin1String("0.0.0.0");
    m_ipText->setText(hasAddress ? ip : QStringLiteral("—"));
    m_copyButton->setVisible(hasAddress);

    m_optionsCard->setVisible(m_settings.has_value());
    if (m_settings) {
        m_cursorSwitch->setOn(m_settings->useCustomCursor);
        m_startAtLoginSwitch->setOn(m_settings->startAtLogin);
    }

    const bool idle = state == ServerState::stopped || state == ServerState::error;
    m_startButton->setVisible(idle);
    m_stopButton->setVisible(!idle);
    m_restartButton->setVisible(!idle);

    redrawStats();
    emit redrawn();
}

void ServerScreen::redrawStats()
{
    m_receivedValue->setText(m_usage->received());
    m_sentValue->setText(m_usage->sent());
    const bool active = m_server->state() == ServerState::clientConnected;
    m_activityValue->setText(active ? QStringLiteral("Active") : QStringLiteral("Idle"));
    m_activityValue->setStyleSheet(
        QStringLiteral("color: %1;").arg((active ? palette::green : palette::grey).name()));
}

// --- set-up ------------------------------------------------------------------

QCoro::Task<> ServerScreen::runStartup()
{
    QPointer<ServerScreen> self(this);

    // Firewall step and settings together; both answer at once here.
    const FirewallResult firewall = co_await FirewallService::ensureRules();
    const ServerSettings loaded = ServerSettings::load(m_preferences);
    if (!self)
        co_return;
    Q_UNUSED(firewall);

    if (!m_startupUpdateCheckDone) {
        m_startupUpdateCheckDone = true;
        co_await runStartupUpdateCheck();
        if (!self)
            co_return;
    }

    m_settings = loaded;
    applyAudioSwitchFromSettings();
    m_loading = false;
    redraw();

    co_await _syncStartAtLogin();
    if (!self)
        co_return;

    co_await m_clock->sleep(kSettleMs);
    if (!self)
        co_return;

    startDiscovery();

    co_await m_server->start();
    if (!self)
        co_return;

    co_await selfProbe();
    if (!self)
        co_return;

    loadAudioSources();
    emit startupFinished();
}

QCoro::Task<> ServerScreen::runStartupUpdateCheck()
{
    // Silent: neither an up-to-date result nor a failure is announced.
    co_await _checkForUpdates(false);
}

void ServerScreen::applyAudioSwitchFromSettings()
{
    m_audioCard->applySettings();
}

void ServerScreen::startDiscovery()
{
    if (!m_discovery)
        m_discovery = new DiscoveryService(m_deps.discoveryPort, m_clock, this);
    m_discovery->start([server = QPointer<ServerService>(m_server)] { return server && server->isRunning(); });
}

void ServerScreen::stopDiscovery()
{
    if (m_discovery)
        m_discovery->stop();
}

void ServerScreen::buildAudioCard()
{
    AudioCard::Host host;
    host.serverState = [this] { return m_server->state(); };
    host.settings = &m_settings;
    host.saveSettings = [this] { saveSettings(); };
    host.showSnack = [this](const QString &text, bool isError) { _showSnack(text, isError); };
    host.showWarningDialog = [this](const QString &title, const QString &body) {
        _showAppDialog(IconKind::info, palette::amber, title, body, {{QStringLiteral("ok"), QStringLiteral("OK")}});
    };
    AudioCard::Dependencies deps = m_deps.audio;
    if (!deps.clock)
        deps.clock = m_clock;
    m_audioCard = new AudioCard(std::move(deps), std::move(host), this);
    m_audioSlot->addWidget(m_audioCard);
}

void ServerScreen::loadAudioSources()
{
    m_audioCard->_loadAudioSourceInfo();
}

void ServerScreen::startAudioCaptureIfEnabled()
{
    m_audioCard->_startAudioCaptureIfNeeded();
}

void ServerScreen::stopAudioCapture()
{
    m_audioCard->stopCapture(); // not awaited: the state may change again meanwhile
}

QCoro::Task<> ServerScreen::selfProbe()
{
    QPointer<ServerScreen> self(this);
    co_await m_clock->sleep(kSettleMs);
    if (!self)
        co_return;
    const QString ip = m_server->localIP();
    if (ip.isEmpty())
        co_return;
    // Opens and drops one connection to our own control port; whatever
    // happens to it is ignored.
    auto *socket = new QTcpSocket(this);
    auto finish = [socket] {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    };
    connect(socket, &QTcpSocket::connected, socket, finish);
    connect(socket, &QTcpSocket::errorOccurred, socket, finish);
    m_clock->singleShot(kSelfProbeTimeoutMs, socket, finish);
    socket->connectToHost(ip, m_server->controlPort());
}

// --- handlers ----------------------------------------------------------------

void ServerScreen::_onServerChanged()
{
    redraw();
    const ServerState state = m_server->state();
    CursorService::apply(m_settings && m_settings->useCustomCursor, state == ServerState::clientConnected);
    if (state == ServerState::clientConnected)
        startAudioCaptureIfEnabled();
    else if (state == ServerState::waitingForClient || state == ServerState::stopped)
        stopAudioCapture();
}

QCoro::Task<> ServerScreen::_syncStartAtLogin()
{
    QPointer<ServerScreen> self(this);
    const bool enabled = co_await AutoStartService::isEnabled(m_deps.autoStart);
    if (!self || !m_settings)
        co_return;
    m_settings->startAtLogin = enabled;
    redraw();
    QString error;
    if (!m_settings->save(m_preferences, &error))
        twLog(QString(), QStringLiteral("Failed to read start-at-login state: ") + error);
}

void ServerScreen::saveSettings()
{
    QString error;
    if (!m_settings->save(m_preferences, &error))
        twLog(QString(), QStringLiteral("Failed to save settings: ") + error);
}

void ServerScreen::onCursorSwitch(bool on)
{
    if (!m_settings)
        return;
    m_settings->useCustomCursor = on;
    redraw();
    saveSettings();
    CursorService::apply(on, m_server->state() == ServerState::clientConnected);
}

QCoro::Task<> ServerScreen::onStartAtLoginSwitch(bool on)
{
    if (!m_settings || m_autoStartBusy)
        co_return;
    QPointer<ServerScreen> self(this);
    m_autoStartBusy = true;
    QString error;
    if (on)
        error = co_await AutoStartService::enable(m_deps.autoStart);
    else
        error = co_await AutoStartService::disable(m_deps.autoStart);
    if (!self)
        co_return;
    m_autoStartBusy = false;
    if (!error.isEmpty()) {
        twLog(QString(), QStringLiteral("Could not update startup setting: ") + error);
        _showSnack(QStringLiteral("Could not update startup setting"), true);
        co_return;
    }
    if (!m_settings)
        co_return;
    m_settings->startAtLogin = on;
    redraw();
    QString saveError;
    if (!m_settings->save(m_preferences, &saveError)) {
        twLog(QString(), QStringLiteral("Could not update startup setting: ") + saveError);
        _showSnack(QStringLiteral("Could not update startup setting"), true);
    }
}

void ServerScreen::_copyIP()
{
    QGuiApplication::clipboard()->setText(m_server->localIP());
    _showSnack(QStringLiteral("IP address copied"));
}

QCoro::Task<> ServerScreen::_restart()
{
    QPointer<ServerScreen> self(this);
    co_await m_server->stop();
    if (!self)
        co_return;
    co_await m_server->start();
    if (!self)
        co_return;
    co_await selfProbe();
}

void ServerScreen::_quitApp()
{
    AppDialog *dialog = _showAppDialog(IconKind::power, palette::red, QStringLiteral("Quit Tarnwick?"), QString(),
                                       {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                                        {QStringLiteral("quit"), QStringLiteral("Quit"), QStringLiteral("danger"),
                                         IconKind::power}});
    connect(dialog, &AppDialog::chosen, this, [this](const QString &key) {
        if (key == QLatin1String("quit"))
            confirmQuit();
    });
}

void ServerScreen::confirmQuit()
{
    CursorService::restore();
    stopAudioCapture();
    m_server->stop(); // not awaited: the process is about to end
    m_tray->quitApp();
}

void ServerScreen::_showSnack(const QString &text, bool isError)
{
    if (!m_snack)
        return;
    m_snack->showMessage(text, isError ? palette::red : palette::teal);
}

AppDialog *ServerScreen::_showAppDialog(IconKind icon, const QColor &color, const QString &title,
                                        const QString &body, const QList<DialogButton> &buttons)
{
    auto *dialog = new AppDialog(icon, color, title, body, buttons, this);
    m_dialog = dialog;
    dialog->open();
    return dialog;
}

void ServerScreen::_showHelpDialog()
{
    _showAppDialog(IconKind::help, palette::cyan, QStringLiteral("Help & troubleshooting"), helpText(),
                   {{QStringLiteral("ok"), QStringLiteral("OK")}});
}

void ServerScreen::_showAboutDialog()
{
    const int year = QDateTime::fromMSecsSinceEpoch(m_clock->wallMs()).date().year();
    const QString legalese = QStringLiteral("© %1 %2\n").arg(year).arg(product::makerName)
        + QStringLiteral("Turn your phone into a trackpad for your PC.");
    auto *dialog = new AboutDialog(legalese, this);
    m_about = dialog;
    connect(dialog, &AboutDialog::linkActivated, this, &ServerScreen::_openDownloadPage);
    dialog->open();
}

void ServerScreen::_openDownloadPage() { m_deps.openUrl(productPage()); }

} // namespace tw
