#pragma once

#include "models/server_settings.h"
#include "ui/desktop/update_row.h"
#include "ui/desktop/audio_card.h"
#include "desktop/desktop_session_api.h"
#include "ui/widgets/app_dialog.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tw {

class Card;
class Clock;
class SnackBar;
class Spinner;
class StatusLight;
class SwitchTile;
class TrayService;
class WebRemoteCard;

// The desktop console: draws a desktop session (its server's state, address
// and traffic, the options, the update check) and calls it from the
// Start/Stop/Restart/Quit controls, the switches and the update dialogs; the
// dialogs themselves are its own. The session is made, started and owned
// elsewhere and outlives the screen.
class ServerScreen : public QWidget {
    Q_OBJECT
public:
    struct Dependencies {
        Clock *clock = nullptr;                 // the system clock when null
        TrayService *tray = nullptr;            // the process-wide one when null
        // Opens a web address; true when the system could open it.
        std::function<bool(const QUrl &)> openUrl;
        // The audio card's platform parts; the real ones when empty.
        AudioCard::Dependencies audio;
    };

    struct StatusLook {
        QColor light;
        QString title;
        QString subtitle;
    };

    explicit ServerScreen(DesktopSessionApi &session, QWidget *parent = nullptr);
    ServerScreen(DesktopSessionApi &session, Dependencies deps, QWidget *parent = nullptr);
    ~ServerScreen() override;

    // The status row's look for a state (subtitle filled from the server).
    static StatusLook statusLook(ServerState state, const QString &clientAddress, const QString &errorMessage);
    static const QStringList &quickSetupLines();
    static QString helpText();
    static QUrl productPage();

    DesktopSessionApi *session() const { return m_session; }
    const UpdateScreenState &updateState() const { return m_update; }
    UpdateRow *updateRow() const { return m_updateRow; }
    bool isLoading() const { return m_loading; }
    std::optional<ServerSettings> settings() const { return m_session->settings(); }
    // The dialog now open, if any.
    AppDialog *openDialog() const { return m_dialog; }
    AboutDialog *aboutDialog() const { return m_about; }
    SnackBar *snackBar() const { return m_snack; }
    AudioCard *audioCard() const { return m_audioCard; }
    // Approval of new phones (server_screen_trust.cpp).
    AppDialog *approvalDialog() const { return m_approvalDialog; }
    QWidget *trustedPhonesRow() const { return m_trustedRow; }
    static QString approvalText(const PendingApproval &pending);
    // "123 456": the code as people read it aloud.
    static QString groupedCode(const QString &code);
    // A trusted phone in the row: its name, or its address for a plain one.
    static QString trustedPhoneText(const TrustedPhone &phone);
    // Null when the session has no web remote.
    WebRemoteCard *webRemoteCard() const { return m_webCard; }

signals:
    // After each redraw; tests and the root listen.
    void redrawn();
    // The session's start-up has run to its end and the audio scan has begun.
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
    void fitAddress();

    void onSettingsLoaded();
    void onStartupFinished();
    void buildAudioCard();
    // Approval of new phones (server_screen_trust.cpp).
    void applyApprovalStatus();
    void onApprovalChanged();
    QWidget *buildTrustedPhonesRow();
    void redrawTrustedPhones();
    void confirmForgetAll();
    // The web remote's card (server_screen_web.cpp).
    void buildWebRemoteCard();
    void redrawWebRemoteCard();

    void _onServerChanged();
    void onUpdateChecked(const UpdateCheckResult &result, bool announce);
    void onCursorSwitch(bool on);
    QCoro::Task<> onStartAtLoginSwitch(bool on);
    void _copyIP();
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
    TrayService *m_tray;
    DesktopSessionApi *m_session;
    UpdateScreenState m_update;
    int m_updateDownloadGeneration = 0;

    bool m_loading = true;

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
    QVBoxLayout *m_webSlot = nullptr;
    WebRemoteCard *m_webCard = nullptr;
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
    QPointer<AppDialog> m_approvalDialog;
    PendingApproval m_approvalShown;
    QWidget *m_trustedRow = nullptr;
    QVBoxLayout *m_trustedList = nullptr;
    QList<TrustedPhone> m_trustedShown;
    QLabel *m_trustedCount = nullptr;
    QPushButton *m_forgetButton = nullptr;
};

} // namespace tw
