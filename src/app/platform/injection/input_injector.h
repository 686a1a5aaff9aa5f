#pragma once

#include <QPointF>
#include <QString>
#include <QtGlobal>
#include <optional>

namespace tw {

enum class PointerButton { left, right, middle };

// Modifier flags carried with a key press. The values are Quartz's event flag
// masks; other backends translate them.
namespace keyflag {
inline constexpr quint64 command = 0x100000;
inline constexpr quint64 control = 0x40000;
inline constexpr quint64 shift = 0x20000;
inline constexpr quint64 alternate = 0x80000;
} // namespace keyflag

// Virtual key codes the controller itself uses (the key table's codes).
namespace vk {
inline constexpr int command = 55;
inline constexpr int control = 59;
inline constexpr int equal = 24;
inline constexpr int minus = 27;
} // namespace vk

// One platform's way of posting single input actions. The controller decides
// what to post (positions, amounts, key codes); a backend only posts it.
// Key codes are the key table's virtual key codes; backends translate them.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Loads the platform functions. On failure returns false with the reason
    // in *error; the backend is then never used.
    virtual bool open(QString *error) = 0;
    // Names used in the controller's log lines, e.g. "macOS" and "Quartz".
    virtual QString platformName() const = 0;
    virtual QString facilityName() const = 0;

    // Pointer to an absolute position in screen points (may be off screen).
    virtual void moveTo(double x, double y) = 0;
    virtual void button(PointerButton button, bool down, double x, double y) = 0;
    // Wheel amounts as posted: positive scrolls up (vertical) or left
    // (horizontal), in lines. An amount of 0 may post an empty event.
    virtual void scrollVertical(int lines) = 0;
    virtual void scrollHorizontal(int lines) = 0;
    // flags: keyflag masks, only ever set on a down.
    virtual void key(int keyCode, bool down, quint64 flags) = 0;
    // A character without a table entry typed as text; false when this
    // platform has no way to do that.
    virtual bool text(const QString &character) { return false; }
    // A key name without a table entry that this platform can still press
    // (media keys); false when it has none for the name.
    virtual bool namedKey(const QString &name, bool down) { return false; }
    // The modifier key held for the zoom shortcut.
    virtual int zoomModifierKey() const { return vk::command; }
    // Where the pointer can be, in moveTo's coordinates (edges included);
    // none when the platform does not tell.
    struct Area {
        double left = 0, top = 0, right = 0, bottom = 0;
    };
    virtual std::optional<Area> pointerArea() const { return std::nullopt; }
    // Where the pointer is now, in moveTo's coordinates; none when this
    // platform cannot tell (its moves are then relative anyway).
    virtual std::optional<QPointF> pointerPosition() { return std::nullopt; }
};

} // namespace tw
