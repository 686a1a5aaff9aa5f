#pragma once

#include "models/server_settings.h"
#include "ui/desktop/update_row.h"
#include "ui/desktop/audio_card.h"
#include "desktop/server_service.h"
#include "desktop/updates/update_service.h"
#include "ui/widgets/app_dialog.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tw {

class AutoStartBackend;
class Card;
class Clock;
class DataUsage;
class DiscoveryService;
class PreferencesStore;
class SnackBar;
class Spinner;
class StatusLight;
class SwitchTile;
class TrayService;

// The desktop console: runs the input server, shows its state, address and
// traffic, the options, About/Help and the Start/Stop/Restart/Quit controls.
class ServerScreen : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        // The input server's ports, bind address, file server factory, …;
        // clock and data usage default to the ones below.
        ServerService::Options serverOptions;
        Clock *clock = nullptr;                 // the system clock when null
        DataUsage *dataUsage = nullptr;         // the process-wide meter when null
        PreferencesStore *preferences = nullptr; // the process-wide store when null
        AutoStartBackend *autoStart = nullptr;  // the platform's when null
        TrayService *tray = nullptr;            // the process-wide one when null
        // Where decoded input goes; MouseController::instance() when empty.
        std::function<void(const MouseEvent &)> dispatchEvent;
        // Lets go of what the phone holds when it leaves or the screen goes;
        // MouseController::releaseHeldInput when empty.
        std::function<void()> releaseInput;
        // The discovery responder's UDP port.
        quint16 discoveryPort = 52004;
        // Opens a web address; true when the system could open it.
        std::function<bool(const QUrl &)> openUrl;
        // Where updates come from and how they are installed; the clock defaults to the screen's.
        UpdateService::Options updateOptions;
        // The audio card's platform parts; the real ones when empty.
        AudioCard::Dependencies audio;
    };

    struct StatusLook {
        QColor light;
        QString title;
        QString subtitle;
    };

    explicit ServerScreen(QWidget *parent = nullptr);
    explicit ServerScreen(Dependencies deps, QWidget *parent = nullptr);
    ~ServerScreen() override;

    // The status row's look for a state (subtitle filled from the server).
    static StatusLook statusLook(ServerState state, const QString &clientAddress, const QString &errorMessage);
    static const QStringList &quickSetupLines();
    static QString helpText();
    static QUrl productPage();

    ServerService *server() const { return m_server; }
    DiscoveryService *discovery() const { return m_discovery; }
    UpdateService *updateService() const { return m_updateService; }
    const UpdateScreenState &updateState() const { return m_update; }
    UpdateRow *updateRow() const { return m_updateRow; }
    bool isLoading() const { return m_loading; }
    std::optional<ServerSettings> settings() const { return m_settings; }
    // The dialog now open, if any.
    AppDialog *openDialog() const { return m_dialog; }
    AboutDialog *aboutDialog() const { return m_about; }
    SnackBar *snackBar() const { return m_snack; }
    AudioCard *audioCard() const { return m_audioCard; }

signals:
    // After each redraw; tests and the root listen.
    void redrawn();
    // The start-up sequence has run to its end.
    void startupFinished();

private:
    void buildView();
    QWidget *buildHeader();
    Card *buildStatusRow();
    Card *buildConnectionCard();
    Card *buildStatsCard();
    Card *buildOptionsCard();
    Card *buildAboutCard();
    QWidget *buildControlsRow();
    Card *buildQuickSetupCard();

    void redraw();
    void redrawStats();

    QCoro::Task<> runStartup();
    // Set-up steps that belong to other services; each is one place to fill.
    QCoro::Task<> runStartupUpdateCheck();
    void applyAudioSwitchFromSettings();
    void startDiscovery();
    void stopDiscovery();
    void buildAudioCard();
    void loadAudioSources();
    void startAudioCaptureIfEnabled();
    void stopAudioCapture();
    QCoro::Task<> selfProbe();

    void _onServerChanged();
    QCoro::Task<> _syncStartAtLogin();
    void onCursorSwitch(bool on);
    QCoro::Task<> onStartAtLoginSwitch(bool on);
    void saveSettings();
    void _copyIP();
    QCoro::Task<> _restart();
    void _quitApp();
    void confirmQuit();
    void _showSnack(const QString &text, bool isError = false);
    AppDialog *_showAppDialog(IconKind icon, const QColor &color, const QString &title, const QString &body,
                              const QList<DialogButton> &buttons);
    void _showHelpDialog();
    void _showAboutDialog();
    void _openDownloadPage();
    QCoro::Task<> _checkForUpdates(bool announceUpToDate = true);
    // The update flow (server_screen_updates.cpp).
    void buildUpdateRow();
    void redrawUpdates();
    QCoro::Task<> _startUpdateDownload(UpdateInfo info);
    void cancelUpdateDownload();
    void showUpdateAvailableDialog(const UpdateInfo &info);
    void showDownloadFailedDialog();
    void showInstallDialog(const UpdateInfo &info, const QString &path);
    QCoro::Task<> installAndQuit(QString path);

    Dependencies m_deps;
    Clock *m_clock;
    DataUsage *m_usage;
    PreferencesStore *m_preferences;
    TrayService *m_tray;
    ServerService *m_server;
    DiscoveryService *m_discovery = nullptr;
    UpdateService *m_updateService = nullptr;
    UpdateScreenState m_update;
    int m_updateDownloadGeneration = 0;

    bool m_loading = true;
    std::optional<ServerSettings> m_settings;
    bool m_startupUpdateCheckDone = false;
    bool m_autoStartBusy = false;

    // View.
    Spinner *m_loadingSpinner = nullptr;
    QWidget *m_body = nullptr;
    StatusLight *m_statusLight = nullptr;
    QLabel *m_statusTitle = nullptr;
    QLabel *m_statusSubtitle = nullptr;
    QLabel *m_ipText = nullptr;
    QToolButton *m_copyButton = nullptr;
    QLabel *m_receivedValue = nullptr;
    QLabel *m_sentValue = nullptr;
    QLabel *m_activityValue = nullptr;
    QVBoxLayout *m_audioSlot = nullptr;
    AudioCard *m_audioCard = nullptr;
    Card *m_optionsCard = nullptr;
    SwitchTile *m_cursorSwitch = nullptr;
    SwitchTile *m_startAtLoginSwitch = nullptr;
    QVBoxLayout *m_updateSlot = nullptr;
    UpdateCheckButton *m_checkUpdatesButton = nullptr;
    UpdateRow *m_updateRow = nullptr;
    QPushButton *m_startButton = nullptr;
    QPushButton *m_stopButton = nullptr;
    QToolButton *m_restartButton = nullptr;
    QToolButton *m_quitButton = nullptr;
    SnackBar *m_snack = nullptr;
    QPointer<AppDialog> m_dialog;
    QPointer<AboutDialog> m_about;
};

} // namespace tw
