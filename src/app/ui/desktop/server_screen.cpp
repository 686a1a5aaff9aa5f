/*
 * Builds and keeps current the desktop server console for a session that it does not own. The
 * constructor builds the widgets, connects the session's signals and registers tray callbacks;
 * most signals lead to redraw, which reads state, address, settings and traffic back from the
 * session and sets the labels, switches and buttons from them. User actions go the other way, as
 * calls into the session or the tray, and dialogs and snack messages are created as children of
 * the screen. The destructor removes the tray callbacks and the signal links again, so later
 * session signals and tray menu actions stop reaching it.
 */
#include "ui/desktop/server_screen.h"

#include "core/clock.h"
#include "core/product.h"
#include "desktop/data_usage.h"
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
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

ServerScreen::ServerScreen(DesktopSessionApi &session, QWidget *parent)
    : ServerScreen(session, Dependencies{}, parent)
{
}

// Null dependencies fall back to the system clock and the process-wide tray; m_clock and m_tray
// read from m_deps after it has been moved in, which works because m_deps is declared before them.
ServerScreen::ServerScreen(DesktopSessionApi &session, Dependencies deps, QWidget *parent)
    : QWidget(parent),
      m_deps(std::move(deps)),
      m_clock(m_deps.clock ? m_deps.clock : Clock::system()),
      m_tray(m_deps.tray ? m_deps.tray : &TrayService::instance()),
      m_session(&session)
{
    setObjectName(QStringLiteral("serverScreen"));
    // Without an injected opener, addresses go to the system handler through QDesktopServices.
    if (!m_deps.openUrl)
        m_deps.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    // A session that has read its settings already shows at once.
    m_loading = !m_session->settings().has_value();

    // The builders run before any signal is connected; buildAudioCard adds its card to
    // m_audioSlot, so that layout must already have been set by an earlier builder.
    buildView();
    buildUpdateRow();
    buildAudioCard();
    buildWebRemoteCard();

    // Set-up, in order: session notifications, tray callbacks.
    connect(m_session, &DesktopSessionApi::serverChanged, this, &ServerScreen::_onServerChanged);
    connect(m_session, &DesktopSessionApi::settingsLoaded, this, &ServerScreen::onSettingsLoaded);
    connect(m_session, &DesktopSessionApi::settingsChanged, this, &ServerScreen::redraw);
    connect(m_session, &DesktopSessionApi::startupFinished, this, &ServerScreen::onStartupFinished);
    connect(m_session, &DesktopSessionApi::updateCheckChanged, this, &ServerScreen::redrawUpdates);
    connect(m_session, &DesktopSessionApi::updateChecked, this, &ServerScreen::onUpdateChecked);
    connect(m_session, &DesktopSessionApi::approvalChanged, this, &ServerScreen::onApprovalChanged);
    connect(m_session, &DesktopSessionApi::trustedPhonesChanged, this, &ServerScreen::redrawTrustedPhones);
    // These callbacks capture this; clearCallbacks in the destructor is what removes them again.
    m_tray->setAboutCallback([this] { _showAboutDialog(); });
    m_tray->setHelpCallback([this] { _showHelpDialog(); });
    m_tray->setCheckForUpdatesCallback([this] { _checkForUpdates(true); });
    connect(m_session->dataUsage(), &DataUsage::changed, this, &ServerScreen::redrawStats);

    // Signals fired before these connections were made are not seen, so one redraw here shows
    // whatever state the session already has.
    redraw();
}

ServerScreen::~ServerScreen()
{
    // A dialog still open answers "" as it goes with the screen, by then
    // half torn down: nobody here listens any more.
    for (AppDialog *dialog : findChildren<AppDialog *>())
        dialog->disconnect(this);
    // The tray holds plain callbacks capturing this, which Qt does not drop on its own, so they
    // are cleared explicitly.
    m_tray->clearCallbacks();
    // Session and data-usage signals are cut now rather than in QObject's destructor, so none
    // arrives while the child widgets are being deleted.
    disconnect(m_session, nullptr, this, nullptr);
    disconnect(m_session->dataUsage(), nullptr, this, nullptr);
}

const QStringList &ServerScreen::quickSetupLines()
{
    // Built once on first call; every caller gets a reference to the same list.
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
    // Joined with newlines into one string; the last line appends the product's support address.
    return QStringList{
        QStringLiteral("• Make sure the phone and this PC are on the same Wi-Fi network"),
        QStringLiteral("• If the phone cannot find the server, tap Enter IP Address Manually on the phone and enter "
                       "the address shown at the top of this window"),
        QStringLiteral("• Connection problems are usually caused by router AP isolation — check your router settings"),
        QStringLiteral("• Still stuck? Contact ") + product::supportEmail,
    }.join(u'\n');
}

QUrl ServerScreen::productPage()
{
    // Assembled from the product's host and path, always over https.
    return QUrl(QStringLiteral("https://") + product::siteHost + product::productPagePath);
}

ServerScreen::StatusLook ServerScreen::statusLook(ServerState state, const QString &clientAddress,
                                                 const QString &errorMessage)
{
    // Only clientConnected and error take their subtitle from the arguments; the other states
    // ignore them.
    switch (state) {
    case ServerState::stopped:
        return {palette::grey, QStringLiteral("Server stopped"), QStringLiteral("Click Start Server to begin")};
    case ServerState::starting:
        return {palette::amber, QStringLiteral("Starting…"), QStringLiteral("Opening ports")};
    case ServerState::waitingForClient:
        return {palette::cyan, QStringLiteral("Waiting for phone"), QStringLiteral("Open Tarnwick on your phone")};
    case ServerState::clientConnected:
        return {palette::green, QStringLiteral("Phone connected"), clientAddress};
    case ServerState::error:
        return {palette::red, QStringLiteral("Error"), errorMessage};
    }
    // Reached for any state value no case above matches; the look then has an invalid colour and
    // empty texts.
    return {};
}

// --- drawing -----------------------------------------------------------------

void ServerScreen::redraw()
{
    // Hiding the focused button (Start or Stop) hands the focus on, and the
    // scroll area would jump to wherever it lands: the page stays put.
    QScrollBar *bar = findChild<QScrollArea *>(QStringLiteral("scrollArea"))->verticalScrollBar();
    const int scrolled = bar->value();
    // The guard restores the saved position when redraw returns, after every visibility change
    // below and after redrawn has been emitted.
    const QScopeGuard keepScroll([bar, scrolled] { bar->setValue(scrolled); });
    // The spinner's parent row is toggled, and the body gets the opposite visibility, so only one
    // of them is shown.
    m_loadingSpinner->parentWidget()->setVisible(m_loading);
    m_body->setVisible(!m_loading);

    const ServerState state = m_session->state();
    const StatusLook look = statusLook(state, m_session->clientAddress(), m_session->errorMessage());
    m_statusLight->setColor(look.light);
    m_statusTitle->setText(look.title);
    m_statusSubtitle->setText(look.subtitle);
    applyApprovalStatus();
    redrawWebRemoteCard();

    const QString ip = m_session->localIP();
    const bool hasAddress = !ip.isEmpty() && ip != QLatin1String("0.0.0.0");
    m_ipText->setText(hasAddress ? ip : QStringLiteral("—"));
    fitAddress();
    m_copyButton->setVisible(hasAddress);

    const std::optional<ServerSettings> &settings = m_session->settings();
    // The options card stays hidden until the session has settings, and the switches are set only
    // from loaded values.
    m_optionsCard->setVisible(settings.has_value());
    if (settings) {
        m_cursorSwitch->setOn(settings->useCustomCursor);
        m_startAtLoginSwitch->setOn(settings->startAtLogin);
    }

    // Error counts as idle like stopped, so Start is offered again; every other state shows Stop
    // and Restart instead.
    const bool idle = state == ServerState::stopped || state == ServerState::error;
    m_startButton->setVisible(idle);
    m_stopButton->setVisible(!idle);
    m_restartButton->setVisible(!idle);

    // Stats are also redrawn on their own whenever DataUsage changes, without a full redraw.
    redrawStats();
    emit redrawn();
}

void ServerScreen::redrawStats()
{
    const DataUsage *usage = m_session->dataUsage();
    m_receivedValue->setText(usage->received());
    m_sentValue->setText(usage->sent());
    // Activity follows the server state, not traffic: only a connected phone reads Active, in
    // green.
    const bool active = m_session->state() == ServerState::clientConnected;
    m_activityValue->setText(active ? QStringLiteral("Active") : QStringLiteral("Idle"));
    m_activityValue->setStyleSheet(
        QStringLiteral("color: %1;").arg((active ? palette::green : palette::grey).name()));
}

// --- set-up ------------------------------------------------------------------

void ServerScreen::onSettingsLoaded()
{
    // The flag is cleared before redrawing so this redraw swaps the spinner for the body.
    m_loading = false;
    redraw();
}

void ServerScreen::onStartupFinished()
{
    // The audio card's source scan waits for the session's start-up; the screen's own
    // startupFinished is emitted only after that scan has been started.
    m_audioCard->_loadAudioSourceInfo();
    emit startupFinished();
}

void ServerScreen::buildAudioCard()
{
    AudioCard::Host host;
    host.showSnack = [this](const QString &text, bool isError) { _showSnack(text, isError); };
    host.showWarningDialog = [this](const QString &title, const QString &body) {
        _showAppDialog(IconKind::info, palette::amber, title, body, {{QStringLiteral("ok"), QStringLiteral("OK")}});
    };
    // A copy of the injected audio dependencies; a missing clock is filled with the screen's own
    // so both use the same time source.
    AudioCard::Dependencies deps = m_deps.audio;
    if (!deps.clock)
        deps.clock = m_clock;
    m_audioCard = new AudioCard(*m_session, std::move(deps), std::move(host), this);
    m_audioSlot->addWidget(m_audioCard);
}

// --- handlers ----------------------------------------------------------------

// Capture follows the phone inside the session; here the screen only redraws.
void ServerScreen::_onServerChanged() { redraw(); }

void ServerScreen::onCursorSwitch(bool on)
{
    m_session->setUseCustomCursor(on);
}

QCoro::Task<> ServerScreen::onStartAtLoginSwitch(bool on)
{
    // The guard notices the screen being destroyed while setStartAtLogin is pending; after that,
    // only a non-empty error string shows a snack.
    QPointer<ServerScreen> self(this);
    const QString error = co_await m_session->setStartAtLogin(on);
    if (self && !error.isEmpty())
        _showSnack(QStringLiteral("Could not update startup setting"), true);
}

void ServerScreen::_copyIP()
{
    // Reads the address from the session again rather than from the label, which may hold a dash.
    QGuiApplication::clipboard()->setText(m_session->localIP());
    _showSnack(QStringLiteral("IP address copied"));
}

void ServerScreen::_quitApp()
{
    AppDialog *dialog = _showAppDialog(IconKind::power, palette::red, QStringLiteral("Quit Tarnwick?"), QString(),
                                       {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
                                        {QStringLiteral("quit"), QStringLiteral("Quit"), QStringLiteral("danger"),
                                         IconKind::power}});
    // Any key other than quit, including cancel, does nothing.
    connect(dialog, &AppDialog::chosen, this, [this](const QString &key) {
        if (key == QLatin1String("quit"))
            confirmQuit();
    });
}

void ServerScreen::confirmQuit()
{
    // The session is shut down first, then the tray ends the application.
    m_session->shutDown();
    m_tray->quitApp();
}

void ServerScreen::_showSnack(const QString &text, bool isError)
{
    // Messages are dropped while no snack bar exists.
    if (!m_snack)
        return;
    m_snack->showMessage(text, isError ? palette::red : palette::teal);
}

AppDialog *ServerScreen::_showAppDialog(IconKind icon, const QColor &color, const QString &title,
                                        const QString &body, const QList<DialogButton> &buttons)
{
    auto *dialog = new AppDialog(icon, color, title, body, buttons, this);
    // Only the newest dialog is remembered; the QPointer reads null once that dialog is destroyed.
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
    // Activating the dialog's link opens the product page through openUrl.
    connect(dialog, &AboutDialog::linkActivated, this, &ServerScreen::_openDownloadPage);
    dialog->open();
}

// Goes through m_deps.openUrl, so an injected opener replaces the system one.
void ServerScreen::_openDownloadPage() { m_deps.openUrl(productPage()); }

} // namespace tw
