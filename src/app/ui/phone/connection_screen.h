#pragma once

#include "models/app_settings.h"
#include "phone/connection_service.h"
#include "phone/server_discovery_service.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace tw {

class Card;
class Clock;
class Navigator;
class PairingPanel;
class PreferencesStore;
class ServerGrid;
class SnackBar;
class StatusChip;
class SwitchTile;

// The phone's home page: the desktops found nearby, manual and recent
// addresses, the connection state and the phone settings. Owns the discovery
// and the connection; a successful connection opens the trackpad on top.
class ClientSettingsScreen : public QWidget {
    Q_OBJECT
public:
    // The trackpad page; it must have a closed() signal, emitted when its leave
    // sequence is over.
    using TrackpadFactory = std::function<QWidget *(AppSettings &settings, ConnectionService &connection, Clock *clock)>;
    // The sound settings card; redraw asks this screen to redraw.
    using SoundCardFactory = std::function<QWidget *(AppSettings &settings, std::function<void()> redraw)>;

    struct Dependencies {
        ConnectionService::Options connection;
        ServerDiscoveryService::Options discovery;
        PreferencesStore *preferences = nullptr; // the process-wide store when null
        Clock *clock = nullptr;                  // the system clock when null
        TrackpadFactory trackpad;                // the default trackpad when empty
        SoundCardFactory soundCard;              // the registered default when empty
    };

    static constexpr int errorRestartDelayMs = 200;
    static constexpr int copiedMessageMs = 4000;
    static inline const QString defaultAddress = QStringLiteral("192.168.1.");
    // The link that opens the manual card; the desktop's help names it.
    static inline const QString manualLinkText = QStringLiteral("Enter IP Address Manually");
    static inline const QString invalidAddressMessage =
        QStringLiteral("Enter the PC's address as four numbers from 0 to 255, like 192.168.1.20");

    ClientSettingsScreen();
    explicit ClientSettingsScreen(Dependencies deps, QWidget *parent = nullptr);
    ~ClientSettingsScreen() override;

    static void setDefaultTrackpadFactory(TrackpadFactory factory);
    // The factory now in force, so that one installed later can build on it.
    static TrackpadFactory defaultTrackpadFactory();
    static void setDefaultSoundCardFactory(SoundCardFactory factory);

    ConnectionService &connection() { return *m_connection; }
    ServerDiscoveryService &discovery() { return *m_discovery; }
    AppSettings &settings() { return m_settings; }
    // The trackpad page while it is open.
    QWidget *trackpadPage() const { return m_trackpad; }
    QLineEdit *addressField() const { return m_address; }
    // Shown instead of the page while the desktop decides on this phone.
    PairingPanel *pairingPanel() const { return m_pairing; }
    // The address the "Connection lost" row reconnects to; empty when none was lost.
    QString lostAddress() const { return m_lostAddress; }

    // The address of the help card's copy button.
    static QString downloadUrl();

public slots:
    // Redraws from the settings and the services.
    void redraw();

signals:
    // The error bar was shown with this text.
    void errorShown(const QString &text);

private slots:
    void _onTrackpadClosed();

private:
    void _onConnectionChanged();
    void _onDiscoveryChanged();
    void _onApplicationStateChanged(Qt::ApplicationState state);
    void _connect();
    void _connectToServer(const QString &address);
    void _disconnect();
    void _showError(const QString &text);
    void _refreshDiscovery();
    void _openTrackpad();
    void _showManualCard();
    void _saveSettings();
    Navigator *navigator() const;

    QWidget *buildTitleBar();
    Card *buildNearbyCard();
    Card *buildManualCard();
    Card *buildRecentCard();
    Card *buildSpeedCard(const QString &objectName, const QString &heading, int minimum, int maximum,
                         QSlider **slider, QLabel **word);
    Card *buildOptionsCard();
    Card *buildHelpCard();
    void rebuildRecent();

    Dependencies m_deps;
    Clock *m_clock;
    AppSettings m_settings;
    bool m_loaded = false;
    bool m_manualShown = false;
    ServerDiscoveryService *m_discovery;
    ConnectionService *m_connection;
    QPointer<QWidget> m_trackpad;
    Qt::ApplicationState m_appState;
    ConnectionState m_shownState = ConnectionState::disconnected;
    QString m_attempt;     // the address of the latest connect
    QString m_lostAddress; // the address whose link was lost, for "Reconnect"

    StatusChip *m_chip = nullptr;
    QWidget *m_scroll = nullptr;
    PairingPanel *m_pairing = nullptr;
    QWidget *m_lostRow = nullptr;
    ServerGrid *m_grid = nullptr;
    QWidget *m_searching = nullptr;
    QLabel *m_sweep = nullptr;
    QWidget *m_manualLink = nullptr;
    Card *m_manualCard = nullptr;
    QLineEdit *m_address = nullptr;
    QPushButton *m_connectButton = nullptr;
    QPushButton *m_disconnectButton = nullptr;
    QPushButton *m_connectingButton = nullptr;
    QPushButton *m_openTrackpad = nullptr;
    QWidget *m_soundSlot = nullptr;
    Card *m_recentCard = nullptr;
    QVBoxLayout *m_recentList = nullptr;
    QSlider *m_mouseSlider = nullptr;
    QLabel *m_mouseWord = nullptr;
    QSlider *m_scrollSlider = nullptr;
    QLabel *m_scrollWord = nullptr;
    SwitchTile *m_invertSwitch = nullptr;
    SwitchTile *m_trailSwitch = nullptr;
    SnackBar *m_snack = nullptr;
};

} // namespace tw
