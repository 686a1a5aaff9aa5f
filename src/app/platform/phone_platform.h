#pragma once

class QWidget;

namespace tw {

// Phone-only facilities of the operating system. A mobile build supplies its
// own; the phone program on a desktop uses DesktopPhonePlatform.
class PhonePlatform {
public:
    virtual ~PhonePlatform() = default;

    // Keeps the screen on while the trackpad is shown.
    virtual void setWakeLock(bool on) = 0;
    // Immersive full screen (system bars hidden) or the normal system UI.
    virtual void setImmersive(bool on) = 0;
    // A light haptic tap.
    virtual void lightHaptic() = 0;

    // The process-wide instance; DesktopPhonePlatform until replaced.
    static PhonePlatform &instance();
    // Not owned; null restores the default.
    static void setInstance(PhonePlatform *platform);
};

// Desktop stand-ins: no wake lock or haptics; immersive mode is the window's
// full-screen state.
class DesktopPhonePlatform : public PhonePlatform {
public:
    void setWakeLock(bool on) override { m_wakeLock = on; }
    void setImmersive(bool on) override;
    void lightHaptic() override {}

    // The top-level window that immersive mode makes full screen.
    void setWindow(QWidget *window) { m_window = window; }
    bool wakeLock() const { return m_wakeLock; }

private:
    QWidget *m_window = nullptr;
    bool m_wakeLock = false;
};

} // namespace tw
