/*
 * Builds and runs the phone's home page, which lists the desktops found nearby, takes a typed or
 * recent address, shows the connection state and holds the phone settings. The constructor fills
 * the dependencies, creates the discovery and connection services as children, builds the cards
 * inside a scroll area with the pairing panel beside it, loads the settings and starts discovery.
 * The changed signals of both services end in redraw, which reads their state and the settings and
 * sets the widgets' visibility, enablement and values. A connect goes from _connect to
 * ConnectionService::connect, and its outcome returns through _onConnectionChanged, which records
 * the address and opens the trackpad or restarts discovery.
 */
#include "ui/phone/connection_screen.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/product.h"
#include "ui/phone/connection_cards.h"
#include "ui/phone/sound_settings_card.h"
#include "ui/phone/volume_control.h"
#include "ui/phone/trackpad_screen.h"
#include "ui/widgets/card.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/snack_bar.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/switch_tile.h"
#include "ui/widgets/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace tw {

namespace {

// The trackpad's volume button and popup, with the screen's log.
void attachVolumeControl(TrackpadScreen *screen, AppSettings &settings, ConnectionService &connection, Clock *clock)
{
    // The volume control reaches the connection only through these callbacks, and each one reads
    // the service when it is called, so the popup sees the link as it is now.
    VolumeControl::Options o;
    o.settings = &settings;
    o.clock = clock;
    // The callbacks can outlive the service. Once the service is destroyed, they report no address
    // and an empty key id.
    QPointer<ConnectionService> link(&connection);
    // There is no address unless the state is connected and the IP is non-empty, so a connecting
    // or pairing link never yields one.
    o.connectedAddress = [link]() -> std::optional<QString> {
        if (!link || link->state() != ConnectionState::connected || link->serverIp().isEmpty())
            return std::nullopt;
        return link->serverIp();
    };
    o.connectedKeyId = [link] { return link ? link->serverKeyId() : QByteArray(); };
    o.log = [clock](const QString &text) { twLogTimed(clock, QStringLiteral("[TW-TRACK"), text); };
    auto *volume = new VolumeControl(std::move(o), screen);
    screen->setVolumeButton(volume->button());
    volume->setSafeAreaTop(screen->volumePopupAnchor().y() - VolumePopup::topOffset);
}

// The default lives in a function-local static, so setDefaultTrackpadFactory can replace it before
// screens are built. Each screen copies it in its constructor, so a later replacement leaves
// existing screens unchanged.
ClientSettingsScreen::TrackpadFactory &defaultTrackpad()
{
    static ClientSettingsScreen::TrackpadFactory factory =
        [](AppSettings &settings, ConnectionService &connection, Clock *clock) -> QWidget * {
        auto *screen = new TrackpadScreen(settings, connection, clock);
        attachVolumeControl(screen, settings, connection, clock);
        return screen;
    };
    return factory;
}

// This follows the same pattern as the trackpad default. The factory may return null, and the
// constructor then hides the sound slot.
ClientSettingsScreen::SoundCardFactory &defaultSoundCard()
{
    static ClientSettingsScreen::SoundCardFactory factory = [](AppSettings &settings, std::function<void()> redraw) {
        return new SoundSettingsCard(&settings, std::move(redraw));
    };
    return factory;
}

// This is a coroutine, so callers do not wait. The QPointer skips the redraw when the screen was
// destroyed during the awaited disconnect.
QCoro::Task<> disconnectThenRedraw(ConnectionService *connection, QPointer<ClientSettingsScreen> screen)
{
    co_await connection->disconnect();
    if (screen)
        screen->redraw();
}

} // namespace

void ClientSettingsScreen::setDefaultTrackpadFactory(TrackpadFactory factory) { defaultTrackpad() = std::move(factory); }
// It returns a copy, which a caller can wrap in a new factory and install through
// setDefaultTrackpadFactory.
ClientSettingsScreen::TrackpadFactory ClientSettingsScreen::defaultTrackpadFactory() { return defaultTrackpad(); }
void ClientSettingsScreen::setDefaultSoundCardFactory(SoundCardFactory factory) { defaultSoundCard() = std::move(factory); }

QString ClientSettingsScreen::downloadUrl()
{
    return QStringLiteral("https://") + product::siteHost + product::productPagePath;
}

// It delegates with empty Dependencies, so every fallback applies: the system clock, the default
// factories and unset service options.
ClientSettingsScreen::ClientSettingsScreen() : ClientSettingsScreen(Dependencies{}) {}

ClientSettingsScreen::ClientSettingsScreen(Dependencies deps, QWidget *parent)
    : QWidget(parent), m_deps(std::move(deps)), m_clock(m_deps.clock ? m_deps.clock : Clock::system()),
      m_appState(QGuiApplication::applicationState())
{
    setObjectName(QStringLiteral("clientSettingsScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, palette::phonePage);
    setPalette(pal);

    // Empty factories are filled from the defaults, so the code below needs no empty check unless
    // a default was itself set empty.
    if (!m_deps.trackpad)
        m_deps.trackpad = defaultTrackpad();
    if (!m_deps.soundCard)
        m_deps.soundCard = defaultSoundCard();
    // Service options inherit the screen's clock and preferences only where they were left unset.
    // The raw m_deps.clock, possibly null, is passed here, not the resolved m_clock.
    ConnectionService::Options connectionOptions = m_deps.connection;
    if (!connectionOptions.clock)
        connectionOptions.clock = m_deps.clock;
    if (!connectionOptions.preferences)
        connectionOptions.preferences = m_deps.preferences;
    ServerDiscoveryService::Options discoveryOptions = m_deps.discovery;
    if (!discoveryOptions.clock)
        discoveryOptions.clock = m_deps.clock;
    m_discovery = new ServerDiscoveryService(discoveryOptions, this);
    m_connection = new ConnectionService(connectionOptions, this);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildTitleBar());

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("connectionScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("page"));
    auto *body = new QVBoxLayout(page);
    body->setContentsMargins(16, 8, 16, 24);
    body->setSpacing(16);
    body->addWidget(buildNearbyCard());
    body->addWidget(buildManualCard());
    m_soundSlot = new QWidget;
    m_soundSlot->setObjectName(QStringLiteral("soundCardSlot"));
    auto *soundLayout = new QVBoxLayout(m_soundSlot);
    soundLayout->setContentsMargins(0, 0, 0, 0);
    if (m_deps.soundCard) {
        // The card keeps a reference to the member m_settings. That reference stays valid when the
        // settings are assigned further down, because it names the member and not a copy.
        if (QWidget *card = m_deps.soundCard(m_settings, [this] { redraw(); }))
            soundLayout->addWidget(card);
    }
    // The slot is hidden when the factory is empty or returns null, so it takes no space in the
    // body.
    m_soundSlot->setVisible(soundLayout->count() > 0);
    body->addWidget(m_soundSlot);
    body->addWidget(buildRecentCard());
    body->addWidget(buildSpeedCard(QStringLiteral("mouseSpeedCard"), QStringLiteral("Mouse Speed"), 3, 40,
                                   &m_mouseSlider, &m_mouseWord));
    body->addWidget(buildSpeedCard(QStringLiteral("scrollSpeedCard"), QStringLiteral("Scroll Speed"), 3, 30,
                                   &m_scrollSlider, &m_scrollWord));
    body->addWidget(buildOptionsCard());
    body->addWidget(buildHelpCard());
    body->addStretch(1);
    scroll->setWidget(page);
    root->addWidget(scroll, 1);
    m_scroll = scroll;
    // The pairing panel and the scroll area share the root layout with equal stretch. redraw shows
    // exactly one of them.
    m_pairing = new PairingPanel(m_clock);
    m_pairing->setVisible(false);
    connect(m_pairing, &PairingPanel::cancelRequested, this, [this] { _disconnect(); });
    root->addWidget(m_pairing, 1);

    m_snack = new SnackBar(this, m_clock);

    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &ClientSettingsScreen::_onApplicationStateChanged);

    // The settings first: the sound card above already holds a reference.
    m_settings = AppSettings::load(m_deps.preferences);
    // Discovery starts before its changed signal is connected. A change reported in between is
    // covered by the redraw at the end of the constructor.
    m_discovery->start();
    connect(m_connection, &ConnectionService::changed, this, &ClientSettingsScreen::_onConnectionChanged);
    connect(m_discovery, &ServerDiscoveryService::changed, this, &ClientSettingsScreen::_onDiscoveryChanged);

    m_loaded = true;
    // The field prefers the last connected address, then any text it already holds, then
    // defaultAddress.
    if (!m_settings.lastIp.isEmpty())
        m_address->setText(m_settings.lastIp);
    else if (m_address->text().isEmpty())
        m_address->setText(defaultAddress);
    // Saved addresses plus the last one, which may repeat an entry, are given to discovery as
    // known servers.
    QStringList known = m_settings.savedIps;
    if (!m_settings.lastIp.isEmpty())
        known.append(m_settings.lastIp);
    m_discovery->applyKnownServers(known);
    redraw();
}

ClientSettingsScreen::~ClientSettingsScreen()
{
    // Signals are cut first, so disposing the services cannot call into a screen that is being
    // torn down.
    disconnect(qApp, nullptr, this, nullptr);
    disconnect(m_connection, nullptr, this, nullptr);
    disconnect(m_discovery, nullptr, this, nullptr);
    // The trackpad holds the connection by reference: it goes first.
    delete m_trackpad.data();
    // The services are disposed here, before Qt deletes them as children.
    m_connection->dispose();
    m_discovery->dispose();
}

// It walks up the parents to the nearest Navigator. It returns null when there is none, and
// _openTrackpad then shows the page on its own.
Navigator *ClientSettingsScreen::navigator() const
{
    for (QWidget *w = parentWidget(); w; w = w->parentWidget())
        if (auto *nav = qobject_cast<Navigator *>(w))
            return nav;
    return nullptr;
}

// ---- behaviour ----

void ClientSettingsScreen::redraw()
{
    const ConnectionState state = m_connection->state();
    m_chip->setState(state);

    // Only a link that was up can be lost; a first attempt that fails is not.
    const bool lost = state == ConnectionState::error && !m_lostAddress.isEmpty();
    // The "shown" property holds the target of the last animation, so an animation starts only
    // when lost flips. An unset property reads as false, so nothing animates at first unless the
    // link was lost.
    if (lost != m_lostRow->property("shown").toBool()) {
        m_lostRow->setProperty("shown", lost);
        // The row is made visible first so it can grow from 0. When shrinking, it is hidden only
        // once the animation finishes.
        m_lostRow->setVisible(true);
        auto *grow = new QVariantAnimation(m_lostRow);
        const int full = m_lostRow->sizeHint().height();
        // Growing runs from 0 to the sizeHint height, for example 0 to 48 px over 200 ms.
        // Shrinking starts from the current height.
        grow->setStartValue(lost ? 0 : m_lostRow->height());
        grow->setEndValue(lost ? full : 0);
        grow->setDuration(200);
        QWidget *row = m_lostRow;
        connect(grow, &QVariantAnimation::valueChanged, row, [row](const QVariant &v) { row->setMaximumHeight(v.toInt()); });
        connect(grow, &QVariantAnimation::finished, row, [row, lost] {
            // The maximum height goes back to unlimited after growing, so the row can still resize
            // later.
            row->setMaximumHeight(lost ? QWIDGETSIZE_MAX : 0);
            row->setVisible(lost);
        });
        grow->start(QAbstractAnimation::DeleteWhenStopped);
    }

    const QList<DiscoveredServer> servers = m_discovery->servers();
    // While the desktop decides, the phone shows the code and nothing else.
    const bool pairing = state == ConnectionState::pairing;
    if (pairing) {
        // The name the connection reports wins. Otherwise the first discovered server at the
        // target address supplies one, and the name stays empty when neither knows it.
        const QString address = m_connection->targetIp();
        QString name = m_connection->pairingDesktopName();
        for (const DiscoveredServer &s : servers)
            if (name.isEmpty() && s.address == address)
                name = s.name;
        m_pairing->present(m_connection->pairingCode(), name, address, m_connection->desktopKeyChanged());
    }
    m_pairing->setVisible(pairing);
    m_scroll->setVisible(!pairing);
    m_grid->setServers(servers);
    m_grid->setVisible(!servers.isEmpty());
    m_searching->setVisible(servers.isEmpty());
    m_sweep->setText(m_discovery->sweepStatus());

    m_manualLink->setVisible(!m_manualShown);
    m_manualCard->setVisible(m_manualShown);
    // While pairing, the connect, disconnect and connecting buttons are all hidden, so the pairing
    // panel's cancel is the only way out.
    const bool busy = state == ConnectionState::connecting || state == ConnectionState::connected || pairing;
    m_address->setEnabled(!busy);
    m_connectButton->setVisible(!busy);
    m_disconnectButton->setVisible(state == ConnectionState::connected);
    m_connectingButton->setVisible(state == ConnectionState::connecting);
    m_openTrackpad->setVisible(state == ConnectionState::connected);

    rebuildRecent();

    {
        // The blockers stop these set values from emitting valueChanged. The slider holds the
        // speed times ten, so 1.5 becomes 15, and the mouse range 3 to 40 means 0.3 to 4.0.
        const QSignalBlocker a(m_mouseSlider), b(m_scrollSlider);
        m_mouseSlider->setValue(qRound(m_settings.mouseSpeed * 10));
        m_scrollSlider->setValue(qRound(m_settings.scrollSpeed * 10));
    }
    m_mouseWord->setText(speedWord(m_settings.mouseSpeed));
    m_scrollWord->setText(speedWord(m_settings.scrollSpeed));
    m_invertSwitch->setOn(m_settings.invertScroll);
    m_trailSwitch->setOn(m_settings.showTrail);
}

void ClientSettingsScreen::_saveSettings()
{
    QString error;
    // A failed save only logs a warning. The settings stay in memory unchanged.
    if (!m_settings.save(&error))
        qWarning("Could not save the phone settings: %s", qPrintable(error));
}

void ClientSettingsScreen::_onConnectionChanged()
{
    // m_shownState holds the state from the previous call, so transitions are detected here.
    const ConnectionState previous = m_shownState;
    m_shownState = m_connection->state();
    if (m_shownState == ConnectionState::connected) {
        m_lostAddress.clear();
        // Recent and "Last connected" hold addresses that did connect.
        if (previous != ConnectionState::connected && !m_attempt.isEmpty())
            m_settings.addIP(m_attempt);
    } else if (m_shownState == ConnectionState::error && previous == ConnectionState::connected) {
        // An address counts as lost only on a move from connected to error. A failed first attempt
        // leaves m_lostAddress empty and no reconnect row appears.
        m_lostAddress = m_attempt;
    }
    redraw();
    switch (m_connection->state()) {
    case ConnectionState::error: {
        _showError(m_connection->errorMessage());
        // After 200 ms, discovery restarts only if the state is still error. A new attempt made in
        // the meantime skips the restart.
        m_clock->singleShot(errorRestartDelayMs, this, [this] {
            if (m_connection->state() == ConnectionState::error)
                _refreshDiscovery();
        });
        break;
    }
    case ConnectionState::connected:
        _openTrackpad();
        break;
    case ConnectionState::disconnected:
        _refreshDiscovery();
        break;
    case ConnectionState::connecting:
    case ConnectionState::pairing: // redraw shows the code
        break;
    }
}

void ClientSettingsScreen::_onDiscoveryChanged() { redraw(); }

void ClientSettingsScreen::_onApplicationStateChanged(Qt::ApplicationState state)
{
    // Paused: the app went to the background; resumed: it came back.
    const auto away = [](Qt::ApplicationState s) {
        return s == Qt::ApplicationSuspended || s == Qt::ApplicationHidden;
    };
    // Active to Hidden counts as paused, and Suspended to Active as resumed. Hidden to Suspended
    // and Inactive to Active count as neither, so discovery does not restart for them.
    const bool paused = away(state) && !away(m_appState);
    const bool resumed = state == Qt::ApplicationActive && away(m_appState);
    m_appState = state;
    if (paused || resumed)
        _refreshDiscovery();
}

void ClientSettingsScreen::_connect()
{
    const QString address = m_address->text().trimmed();
    if (address.isEmpty()) {
        _showError(QStringLiteral("Please enter the PC's IP address"));
        return;
    }
    if (!ServerDiscoveryService::ipv4ToNumber(address)) {
        _showError(invalidAddressMessage);
        return;
    }
    // A new attempt: the last error is done with.
    m_snack->dismiss();
    // The lost address is kept only when the same address is retried, so the reconnect row refers
    // to the right desktop.
    if (address != m_lostAddress)
        m_lostAddress.clear();
    m_attempt = address;
    m_address->clearFocus();
    // The typed address is registered as known before the platform lookup below.
    m_discovery->applyKnownServers({address});
    redraw();
    // The tools pick their commands by the system the desktop reported.
    QString platform = QStringLiteral("unknown");
    // The last matching server wins. With no match the platform stays "unknown".
    for (const DiscoveredServer &server : m_discovery->servers())
        if (server.address == address)
            platform = server.platform;
    m_connection->setServerPlatform(platform);
    // The outcome arrives through _onConnectionChanged.
    m_connection->connect(address);
}

void ClientSettingsScreen::_connectToServer(const QString &address)
{
    m_address->setText(address);
    _connect();
}

// The disconnect is started and not awaited. The redraw follows once it completes.
void ClientSettingsScreen::_disconnect() { disconnectThenRedraw(m_connection, this); }

void ClientSettingsScreen::_showError(const QString &text)
{
    // An error stays until it is dismissed or the next attempt starts.
    m_snack->showMessage(text, phoneColors::red, SnackBar::untilDismissed);
    emit errorShown(text);
}

void ClientSettingsScreen::_refreshDiscovery() { m_discovery->start(); }

void ClientSettingsScreen::_showManualCard()
{
    m_manualShown = true;
    redraw();
    m_address->setFocus();
}

void ClientSettingsScreen::_openTrackpad()
{
    // One trackpad page at a time, however often "connected" is reported.
    if (m_trackpad || !m_deps.trackpad)
        return;
    // The raw m_deps.clock, possibly null, is passed here rather than m_clock.
    QWidget *page = m_deps.trackpad(m_settings, *m_connection, m_deps.clock);
    if (!page)
        return;
    m_trackpad = page;
    // The connection is string-based because the factory returns a plain QWidget. If the page has
    // no closed() signal, Qt only warns and the page never reports closing.
    connect(page, SIGNAL(closed()), this, SLOT(_onTrackpadClosed()));
    if (Navigator *nav = navigator())
        nav->push(page);
    else
        page->show();
}

void ClientSettingsScreen::_onTrackpadClosed()
{
    // m_trackpad is cleared before the pop, so a later _openTrackpad sees no page. The page is
    // popped only when it is on top, and otherwise deleted later.
    QWidget *page = m_trackpad;
    m_trackpad = nullptr;
    if (page) {
        Navigator *nav = navigator();
        if (nav && nav->current() == page)
            nav->pop();
        else
            page->deleteLater();
    }
    // Closing the trackpad while connected drops the link.
    if (m_connection->state() == ConnectionState::connected)
        disconnectThenRedraw(m_connection, this);
    redraw();
}

} // namespace tw
