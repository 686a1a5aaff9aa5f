#pragma once

#include "desktop/audio/audio_setup_helper.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace tw {

class Clock;
class SnackBar;
class Spinner;

// Addresses the sheet shows or opens; settings, so they can change without
// a code change.
struct SetupAddresses {
    QString homebrewInstallScript =
        QStringLiteral("https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh");
    QString blackHolePage = QStringLiteral("https://existential.audio/blackhole/");
};

// What the sheet's links open (AudioSetupSheet::openAction).
namespace setup_action {
inline const QString terminal = QStringLiteral("terminal");
inline const QString audioMidiSetup = QStringLiteral("audio-midi-setup");
inline const QString soundSettings = QStringLiteral("sound-settings");
inline const QString aboutBlackHole = QStringLiteral("about-blackhole");
} // namespace setup_action

// One link under a step: its label and what it opens.
struct SetupLink {
    QString label;
    QString action; // see AudioSetupSheet::Options::open
};

enum class _StepStatus { todo, done };

// What a step card shows.
struct SetupStep {
    int number = 0;
    QString title;
    QString description;
    _StepStatus status = _StepStatus::todo;
    QString doneLine;
    QString bodyText;
    QString command;   // empty: no command block
    QList<SetupLink> links;
    QString hint;      // shown under the links when not empty
};

// Everything that depends on a check's result.
struct SetupSheetContent {
    QList<SetupStep> steps;
    bool complete = false;
    QString footerText;
};

// The two forms of the sheet: the texts before a result and how a result
// becomes content.
SetupSheetContent macSheetContent(const MacSetupStatus &status, const SetupAddresses &addresses = {});
SetupSheetContent linuxSheetContent(const LinuxSetupStatus &status);
QString homebrewInstallCommand(const SetupAddresses &addresses = {});

// The one-time audio setup sheet: a modal bottom sheet over its host that
// checks what is installed, walks through the missing steps and calls
// onReady whenever a check finds the setup complete.
class AudioSetupSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr double openFraction = 0.72;
    static constexpr double minFraction = 0.40;
    static constexpr double maxFraction = 0.95;
    static constexpr int failureSnackMs = 4000;

    struct Options {
        QString loadingText;
        QString intro;
        std::function<QCoro::Task<SetupSheetContent>()> check;
        // Opens a program or address by action key; false when it could not
        // be started at all.
        std::function<bool(const QString &action)> open;
        std::function<void()> onReady;
        Clock *clock = nullptr;
    };

    // The platform's form: macOS's on a Mac, Linux's elsewhere.
    static Options platformOptions(std::function<void()> onReady);
    static Options macOptions(MacSetupHelper helper, std::function<void()> onReady,
                              SetupAddresses addresses = {});
    static Options linuxOptions(LinuxSetupHelper helper, std::function<void()> onReady);
    // Runs "open" with a path or opens an address, by action key.
    static bool openAction(const QString &action, const SetupAddresses &addresses = {});

    AudioSetupSheet(QWidget *host, Options options);
    ~AudioSetupSheet() override;

    // Shows the sheet and starts the first check.
    void present();
    // Closes the sheet; a check still running is dropped when it ends.
    void close();

    bool isLoading() const { return m_loading; }
    bool isRechecking() const { return m_rechecking; }
    const std::optional<SetupSheetContent> &content() const { return m_content; }
    double heightFraction() const { return m_fraction; }
    void setHeightFraction(double fraction);
    QWidget *panel() const { return m_panel; }
    SnackBar *snackBar() const { return m_snack; }

    QCoro::Task<> _refresh();
    QCoro::Task<> _manualRecheck();

signals:
    void closed();
    // After each redraw.
    void redrawn();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void place();
    void redraw();
    QWidget *buildStepCard(const SetupStep &step);
    QWidget *buildCodeBlock(const QString &command);
    QWidget *buildLinkRow(const QList<SetupLink> &links);
    void copyCommand(const QString &command);
    void runLink(const QString &action);

    QWidget *m_host;
    Options m_options;
    bool m_loading = true;
    bool m_rechecking = false;
    bool m_closed = false;
    std::optional<SetupSheetContent> m_content;
    double m_fraction = openFraction;
    int m_dragStartY = -1;
    double m_dragStartFraction = 0;

    QWidget *m_panel = nullptr;
    QWidget *m_handle = nullptr;
    QWidget *m_loadingRow = nullptr;
    QScrollArea *m_scroll = nullptr;
    QVBoxLayout *m_steps = nullptr;
    QWidget *m_footer = nullptr;
    QLabel *m_footerIcon = nullptr;
    QLabel *m_footerText = nullptr;
    QPushButton *m_recheck = nullptr;
    Spinner *m_recheckSpinner = nullptr;
    SnackBar *m_snack = nullptr;
};

// Shows the platform's sheet over host and completes when it is closed.
QCoro::Task<> showMacAudioSetupSheet(QWidget *host, std::function<void()> onReady);

} // namespace tw
