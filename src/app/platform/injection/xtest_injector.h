#pragma once

#include "platform/injection/input_injector.h"
#include "platform/injection/symbol_loader.h"
#include "platform/injection/x_keysyms.h"

#include <QHash>
#include <QList>
#include <memory>

class QSocketNotifier;

namespace tw {

class Clock;
class Timer;

// X11 through the XTest extension; libX11 and libXtst are loaded by name, so
// the program starts where they are missing. Every action is flushed at once
// but never waits for the server (no round trip per event).
class XTestInjector final : public InputInjector {
public:
    explicit XTestInjector(std::unique_ptr<SymbolLoader> loader, Clock *clock = nullptr);
    ~XTestInjector() override;

    // Opens $DISPLAY.
    bool open(QString *error) override;
    QString platformName() const override { return QStringLiteral("X11"); }
    QString facilityName() const override { return QStringLiteral("XTest"); }
    void moveTo(double x, double y) override;
    void button(PointerButton button, bool down, double x, double y) override;
    void scrollVertical(int lines) override;
    void scrollHorizontal(int lines) override;
    void key(int keyCode, bool down, quint64 flags) override;
    bool text(const QString &character) override;
    bool namedKey(const QString &name, bool down) override;
    // Zoom on X11 desktops is Ctrl with "=" / "-".
    int zoomModifierKey() const override { return vk::control; }
    // The default screen's size.
    std::optional<Area> pointerArea() const override;
    std::optional<QPointF> pointerPosition() override;

    // Keycodes free for temporary characters, and how many are lent out now.
    int spareKeycodeCount() const { return int(m_spares.size()); }
    int borrowedKeycodeCount() const { return int(m_borrowed.size()); }
    // Gives every lent keycode back now (also runs by itself shortly after use).
    void restoreBorrowed();
    // How often the keyboard map was read (once at open, then after others change it).
    int keyboardMapLoads() const { return m_mapLoads; }

private:
    struct Api;
    struct Borrowed {
        unsigned long keysym = 0;
        int held = 0;
        quint64 lastUse = 0;
    };

    bool loadApi(QString *error);
    void loadKeyboardMap();
    void readPointerButtons();
    void drainEvents();
    int keycodeFor(unsigned long keysym);
    void sendKeysym(unsigned long keysym, bool down, quint64 flags);
    void pressButton(unsigned int button, int times);
    void flush();
    void markDead(const QString &why);
    static void onIOErrorExit(void *display, void *self);

    std::unique_ptr<SymbolLoader> m_loader;
    Clock *m_clock;
    std::unique_ptr<Api> m_x;
    void *m_display = nullptr;
    int m_screen = 0;
    int m_xkbEventBase = -1;
    bool m_dead = false;
    int m_pointerButtons = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<Timer> m_restoreTimer;
    QHash<unsigned long, int> m_keycodeOf;   // keysym -> keycode where it is the plain level
    QList<int> m_spares;                     // keycodes with no symbols at all
    QHash<int, Borrowed> m_borrowed;         // spare keycode -> the keysym lent to it
    xkeys::HeldModifiers<int> m_heldModifiers; // by key keycode
    quint64 m_useCounter = 0;
    int m_mapLoads = 0;
};

} // namespace tw
