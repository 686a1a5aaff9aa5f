#pragma once

#include "desktop/audio/capture_control.h"
#include "models/server_settings.h"
#include "platform/capture/audio_device.h"
#include "desktop/server_service.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QComboBox;
class QLabel;

namespace tw {

class Card;
class Clock;
class Spinner;
class Toggle;

// The server screen's audio card: the streaming switch, the source
// drop-down, the low-latency switch and the setup notice, and the rules that
// start and stop capture as the phone comes and goes.
class AudioCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int scanTimeoutMs = 5000;
    static constexpr int deviceSwitchPauseMs = 400;

    // The platform parts; each defaults to the real one when empty.
    struct Dependencies {
        std::function<QCoro::Task<std::optional<QString>>()> findFfmpeg;
        // Lists the devices with this ffmpeg (a separate capture service).
        std::function<QCoro::Task<AudioDeviceListing>(QString ffmpeg)> listDevices;
        std::function<std::unique_ptr<CaptureControl>()> createCapture;
        // Someone else's capture (the session's), asked for at first use;
        // createCapture is not used then.
        std::function<CaptureControl *()> borrowCapture;
        // Shows the setup sheet; onReady when it finds the setup complete,
        // onClosed when it is gone.
        std::function<void(QWidget *over, std::function<void()> onReady, std::function<void()> onClosed)> openGuide;
        Clock *clock = nullptr;
    };

    // What the card needs from the screen it sits on.
    struct Host {
        std::function<ServerState()> serverState;
        std::optional<ServerSettings> *settings = nullptr; // none until loaded
        std::function<void()> saveSettings;
        std::function<void(const QString &text, bool isError)> showSnack;
        std::function<void(const QString &title, const QString &body)> showWarningDialog;
    };

    AudioCard(Dependencies deps, Host host, QWidget *parent = nullptr);
    ~AudioCard() override;

    // The switch takes the stored value once the screen's settings load.
    void applySettings();

    QCoro::Task<> _loadAudioSourceInfo();
    void _showBlackHoleGuide(bool automatic = false);
    void _showMicrophonePermissionDialog();
    void _startAudioCaptureIfNeeded();
    QCoro::Task<> stopCapture();
    void _onServerChanged();
    QCoro::Task<> _toggleAudioStreaming(bool on);
    QCoro::Task<> _toggleAudioLowLatency(bool on);
    QCoro::Task<> _applyMacOSDevice(AudioDevice device);

    bool audioEnabled() const { return m_audioEnabled; }
    bool lowLatency() const;
    const std::optional<QList<AudioDevice>> &devices() const { return m_devices; }
    const std::optional<AudioDevice> &selectedDevice() const { return m_selected; }
    bool isGuideOpen() const { return m_guideOpen; }
    bool guideShownAutomatically() const { return m_guideShownAutomatically; }
    CaptureControl *capture() const { return m_capture; }
    // The drop-down's texts, in order.
    QStringList deviceEntries() const;
    bool showsSetupNotice() const;

    Toggle *streamingSwitch() const { return m_streamingSwitch; }
    Toggle *lowLatencySwitch() const { return m_lowLatencySwitch; }
    QComboBox *deviceBox() const { return m_deviceBox; }
    QWidget *notice() const { return m_notice; }
    QLabel *sourceLine() const { return m_sourceLine; }

    static QString noticeText();

signals:
    void redrawn();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildView();
    void redraw();
    bool phoneConnected() const;
    void ensureCapture();

    Dependencies m_deps;
    Host m_host;
    Clock *m_clock;

    bool m_audioEnabled = false;
    std::unique_ptr<CaptureControl> m_ownCapture;
    CaptureControl *m_capture = nullptr; // m_ownCapture or a borrowed one
    std::optional<QList<AudioDevice>> m_devices;
    std::optional<AudioDevice> m_selected;
    bool m_guideOpen = false;
    bool m_guideShownAutomatically = false;
    bool m_microphoneDialogShown = false;
    bool m_filling = false; // the drop-down is being refilled, not chosen from

    Card *m_card = nullptr;
    Toggle *m_streamingSwitch = nullptr;
    QLabel *m_offLine = nullptr;
    QWidget *m_scanRow = nullptr;
    QLabel *m_sourceLine = nullptr;
    QWidget *m_sourceBox = nullptr;
    QComboBox *m_deviceBox = nullptr;
    QWidget *m_lowLatencyRow = nullptr;
    Toggle *m_lowLatencySwitch = nullptr;
    QWidget *m_notice = nullptr;
};

} // namespace tw
