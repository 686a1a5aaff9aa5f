#pragma once

#include "platform/injection/input_injector.h"
#include "platform/injection/symbol_loader.h"

#include <cstdint>
#include <memory>

namespace tw {

// Quartz Event Services as called through resolved symbols (no SDK headers:
// the signatures are declared here with plain types of the same layout).
namespace quartz {
struct Point {
    double x;
    double y;
};
using CreateMouseEvent = void *(*)(void *source, uint32_t type, Point position, uint32_t button);
using CreateScrollWheelEvent = void *(*)(void *source, uint32_t units, uint32_t wheelCount,
                                         int32_t wheel1, ...);
using CreateKeyboardEvent = void *(*)(void *source, uint16_t keyCode, bool down);
using SetIntegerValueField = void (*)(void *event, uint32_t field, int64_t value);
using SetFlags = void (*)(void *event, uint64_t flags);
using KeyboardSetUnicodeString = void (*)(void *event, unsigned long length,
                                          const uint16_t *characters);
using Post = void (*)(uint32_t tap, void *event);
using CreateEvent = void *(*)(void *source);
using GetLocation = Point (*)(void *event);
using Release = void (*)(const void *object);
using IsProcessTrustedWithOptions = unsigned char (*)(const void *options);

inline const QString quartzPath = QStringLiteral("/System/Library/Frameworks/Quartz.framework/Quartz");
inline const QString coreFoundationPath =
    QStringLiteral("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation");
inline const QString applicationServicesPath = QStringLiteral(
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices");

// Event types, tap, units and the horizontal scroll field.
inline constexpr uint32_t leftMouseDown = 1;
inline constexpr uint32_t leftMouseUp = 2;
inline constexpr uint32_t rightMouseDown = 3;
inline constexpr uint32_t rightMouseUp = 4;
inline constexpr uint32_t mouseMoved = 5;
inline constexpr uint32_t otherMouseDown = 25;
inline constexpr uint32_t otherMouseUp = 26;
inline constexpr uint32_t centerMouseButton = 2;
inline constexpr uint32_t hidEventTap = 0;
inline constexpr uint32_t scrollUnitLine = 1;
inline constexpr uint32_t horizontalScrollField = 113;
} // namespace quartz

// macOS: every action is one or more Quartz events, created without an event
// source, posted to the HID tap and released.
class QuartzInjector final : public InputInjector {
public:
    explicit QuartzInjector(std::unique_ptr<SymbolLoader> loader);

    bool open(QString *error) override;
    QString platformName() const override { return QStringLiteral("macOS"); }
    QString facilityName() const override { return QStringLiteral("Quartz"); }
    void moveTo(double x, double y) override;
    void button(PointerButton button, bool down, double x, double y) override;
    void scrollVertical(int lines) override;
    void scrollHorizontal(int lines) override;
    void key(int keyCode, bool down, quint64 flags) override;
    bool text(const QString &character) override;
    // From an empty event, which carries the pointer's current location.
    std::optional<QPointF> pointerPosition() override;

private:
    void checkAccessibility();
    void postAndRelease(void *event);

    std::unique_ptr<SymbolLoader> m_loader;
    quartz::CreateMouseEvent m_createMouseEvent = nullptr;
    quartz::CreateScrollWheelEvent m_createScrollWheelEvent = nullptr;
    quartz::CreateKeyboardEvent m_createKeyboardEvent = nullptr;
    quartz::SetIntegerValueField m_setIntegerValueField = nullptr;
    quartz::SetFlags m_setFlags = nullptr;
    quartz::KeyboardSetUnicodeString m_setUnicodeString = nullptr; // optional
    quartz::Post m_post = nullptr;
    quartz::Release m_release = nullptr;
    quartz::CreateEvent m_createEvent = nullptr;  // optional
    quartz::GetLocation m_getLocation = nullptr;  // optional
};

} // namespace tw
