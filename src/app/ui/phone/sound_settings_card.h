#pragma once

#include <QWidget>
#include <functional>

class QLabel;
class QSlider;

namespace tw {

struct AppSettings;
class Toggle;

// The connection screen's sound card: "sound_enabled" and "sound_volume".
// It only stores them; they take effect at the next connection and when
// the trackpad opens.
class SoundSettingsCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int volumeSteps = 20;

    // onChanged runs after every change has been saved.
    SoundSettingsCard(AppSettings *settings, std::function<void()> onChanged, QWidget *parent = nullptr);

    Toggle *enableSwitch() const { return m_switch; }
    QSlider *volumeSlider() const { return m_slider; }
    QWidget *volumeRow() const { return m_volumeRow; }

    // Redraws from the settings (the holder may have changed them).
    void redraw();

protected:
    // The holder may load its settings after building the card.
    void showEvent(QShowEvent *event) override;

private:
    void onSwitch(bool on);
    void onSlider(int step);

    AppSettings *m_settings;
    std::function<void()> m_onChanged;
    QLabel *m_speaker = nullptr;
    Toggle *m_switch = nullptr;
    QWidget *m_volumeRow = nullptr;
    QSlider *m_slider = nullptr;
};

} // namespace tw
