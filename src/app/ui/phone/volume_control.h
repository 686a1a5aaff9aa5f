#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

class QLabel;
class QSlider;

namespace tw {

struct AppSettings;
class Clock;
class SoundService;
class Timer;
class VolumeControl;

// The top bar's volume button: a tap toggles the popup, a long press mutes.
class VolumeButton : public QWidget {
    Q_OBJECT
public:
    static constexpr int longPressMs = 500;

    VolumeButton(VolumeControl *control, Clock *clock, QWidget *parent = nullptr);
    QSize sizeHint() const override { return QSize(38, 38); }
    // The icon now shown: "off", "quiet" or "loud".
    QString iconName() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    VolumeControl *m_control;
    Timer *m_longPress;
    bool m_longPressed = false;
};

// The popup under the top bar: icon, "Volume", the percentage and a slider.
// Every touch on it stays on it.
class VolumePopup : public QWidget {
    Q_OBJECT
public:
    static constexpr int popupWidth = 200;
    static constexpr int topOffset = 56;
    static constexpr int rightMargin = 16;
    static constexpr int sliderSteps = 1000; // a continuous slider

    VolumePopup(VolumeControl *control, QWidget *parent);
    void redraw();
    QSlider *slider() const { return m_slider; }
    QString percentText() const;
    QString iconName() const;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    VolumeControl *m_control;
    QLabel *m_icon;
    QLabel *m_percent;
    QSlider *m_slider;
    QString m_iconName;
};

// The trackpad screen's volume state and rules: muted, volume and the
// popup's visibility with its 3-second hide timer.
class VolumeControl : public QObject {
    Q_OBJECT
public:
    static constexpr int hideAfterMs = 3000;

    struct Options {
        SoundService *sound = nullptr;    // the process-wide player when null
        AppSettings *settings = nullptr;  // required
        // The desktop's address while the connection is up, else none.
        std::function<std::optional<QString>()> connectedAddress;
        // That desktop's key (empty for one that speaks only version 1).
        std::function<QByteArray()> connectedKeyId;
        Clock *clock = nullptr;
        // The trackpad screen's log.
        std::function<void(const QString &)> log;
    };

    // host: the trackpad screen, over which the popup floats.
    VolumeControl(Options options, QWidget *host);
    ~VolumeControl() override;

    VolumeButton *button() const { return m_button; }
    VolumePopup *popup() const { return m_popup; }
    bool isMuted() const { return m_muted; }
    double volume() const { return m_volume; }
    bool isPopupVisible() const { return m_popupVisible; }
    // The value the popup shows: 0 while muted.
    double shownValue() const { return m_muted ? 0.0 : m_volume; }
    // The top of the safe area, for the popup's position.
    void setSafeAreaTop(int top);

    void _toggleVolumeSlider();
    void _toggleMute();
    void _onVolumeChanged(double value);
    void _saveAudioSettings();

signals:
    void changed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placePopup();
    void redraw();

    Options m_options;
    SoundService *m_sound;
    QWidget *m_host;
    Timer *m_hideTimer;
    bool m_muted = false;
    double m_volume = 0.5;
    bool m_popupVisible = false;
    int m_safeTop = 0;
    VolumeButton *m_button;
    VolumePopup *m_popup;
};

} // namespace tw
