#pragma once

#include "desktop/desktop_session_api.h"
#include "platform/capture/audio_device.h"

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
// drop-down, the low-latency switch and the setup notice. It draws the
// session's sound choices and hands the user's to it; when capture runs is
// the session's rule.
class AudioCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int scanTimeoutMs = 5000;

    // The platform parts; each defaults to the real one when empty.
    struct Dependencies {
        std::function<QCoro::Task<std::optional<QString>>()> findFfmpeg;
        // Lists the devices with this ffmpeg (a separate capture service).
        std::function<QCoro::Task<AudioDeviceListing>(QString ffmpeg)> listDevices;
        // Shows the setup sheet; onReady when it finds the setup complete,
        // onClosed when it is gone.
        std::function<void(QWidget *over, std::function<void()> onReady, std::function<void()> onClosed)> openGuide;
        Clock *clock = nullptr;
    };

    // What the card needs from the screen it sits on.
    struct Host {
        std::function<void(const QString &text, bool isError)> showSnack;
        std::function<void(const QString &title, const QString &body)> showWarningDialog;
    };

    AudioCard(DesktopSessionApi &session, Dependencies deps, Host host, QWidget *parent = nullptr);
    ~AudioCard() override;

    QCoro::Task<> _loadAudioSourceInfo();
    void _showBlackHoleGuide(bool automatic = false);
    void _showMicrophonePermissionDialog();
    QCoro::Task<> _toggleAudioStreaming(bool on);
    QCoro::Task<> _toggleAudioLowLatency(bool on);
    QCoro::Task<> _applyMacOSDevice(AudioDevice device);

    bool audioEnabled() const { return m_session.audioEnabled(); }
    bool lowLatency() const;
    const std::optional<QList<AudioDevice>> &devices() const { return m_devices; }
    const std::optional<AudioDevice> &selectedDevice() const { return m_selected; }
    bool isGuideOpen() const { return m_guideOpen; }
    bool guideShownAutomatically() const { return m_guideShownAutomatically; }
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
    void select(const AudioDevice &device);

    DesktopSessionApi &m_session;
    Dependencies m_deps;
    Host m_host;
    Clock *m_clock;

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
