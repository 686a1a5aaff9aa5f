#include "platform/injection/quartz_injector.h"

#include "core/log.h"

namespace tw {

namespace {
const QString tag = QStringLiteral("[TW-MOUSE] ");
}

QuartzInjector::QuartzInjector(std::unique_ptr<SymbolLoader> loader) : m_loader(std::move(loader)) {}

bool QuartzInjector::open(QString *error)
{
    QString reason;
    void *quartzLib = m_loader->open(quartz::quartzPath, &reason);
    if (!quartzLib && reason.isEmpty())
        reason = QStringLiteral("cannot open ") + quartz::quartzPath;
    auto resolve = [&](const char *name, auto &slot) {
        if (!quartzLib || !reason.isEmpty())
            return;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
            m_loader->resolve(quartzLib, name, &reason));
        if (!slot && reason.isEmpty())
            reason = QStringLiteral("symbol not found: ") + QLatin1String(name);
    };
    resolve("CGEventCreateMouseEvent", m_createMouseEvent);
    resolve("CGEventCreateScrollWheelEvent", m_createScrollWheelEvent);
    resolve("CGEventCreateKeyboardEvent", m_createKeyboardEvent);
    resolve("CGEventSetIntegerValueField", m_setIntegerValueField);
    resolve("CGEventSetFlags", m_setFlags);
    resolve("CGEventPost", m_post);
    resolve("CFRelease", m_release);
    if (!quartzLib || !reason.isEmpty()) {
        if (error)
            *error = reason;
        return false;
    }
    QString ignored;
    m_setUnicodeString = reinterpret_cast<quartz::KeyboardSetUnicodeString>(
        m_loader->resolve(quartzLib, "CGEventKeyboardSetUnicodeString", &ignored));
    // Without these the controller keeps its own position.
    m_createEvent = reinterpret_cast<quartz::CreateEvent>(
        m_loader->resolve(quartzLib, "CGEventCreate", &ignored));
    m_getLocation = reinterpret_cast<quartz::GetLocation>(
        m_loader->resolve(quartzLib, "CGEventGetLocation", &ignored));
    checkAccessibility();
    return true;
}

void QuartzInjector::checkAccessibility()
{
    QString reason;
    void *coreFoundation = m_loader->open(quartz::coreFoundationPath, &reason);
    void *appServices =
        coreFoundation ? m_loader->open(quartz::applicationServicesPath, &reason) : nullptr;
    auto isTrusted = appServices ? reinterpret_cast<quartz::IsProcessTrustedWithOptions>(
                                       m_loader->resolve(appServices,
                                                         "AXIsProcessTrustedWithOptions", &reason))
                                 : nullptr;
    if (!isTrusted) {
        twLog(tag, QStringLiteral("Could not check accessibility: ") + reason);
        return;
    }
    // No options: asks without showing the system prompt.
    const bool trusted = isTrusted(nullptr) != 0;
    twLog(tag, QStringLiteral("Accessibility trusted: ")
                   + (trusted ? QStringLiteral("true") : QStringLiteral("false")));
    if (!trusted)
        twLog(tag, QStringLiteral("⚠️ Accessibility permission MISSING — mouse will not move!"));
}

void QuartzInjector::postAndRelease(void *event)
{
    if (!event)
        return;
    m_post(quartz::hidEventTap, event);
    m_release(event);
}

void QuartzInjector::moveTo(double x, double y)
{
    postAndRelease(m_createMouseEvent(nullptr, quartz::mouseMoved, {x, y}, 0));
}

std::optional<QPointF> QuartzInjector::pointerPosition()
{
    if (!m_createEvent || !m_getLocation)
        return std::nullopt;
    void *event = m_createEvent(nullptr);
    if (!event)
        return std::nullopt;
    const quartz::Point p = m_getLocation(event);
    m_release(event);
    return QPointF(p.x, p.y);
}

void QuartzInjector::button(PointerButton button, bool down, double x, double y)
{
    uint32_t type = down ? quartz::leftMouseDown : quartz::leftMouseUp;
    uint32_t number = 0;
    if (button == PointerButton::right) {
        type = down ? quartz::rightMouseDown : quartz::rightMouseUp;
        number = 1;
    } else if (button == PointerButton::middle) {
        // The middle button is one of the "other" buttons, told apart by number.
        type = down ? quartz::otherMouseDown : quartz::otherMouseUp;
        number = quartz::centerMouseButton;
    }
    postAndRelease(m_createMouseEvent(nullptr, type, {x, y}, number));
}

void QuartzInjector::scrollVertical(int lines)
{
    postAndRelease(m_createScrollWheelEvent(nullptr, quartz::scrollUnitLine, 1, int32_t(lines)));
}

void QuartzInjector::scrollHorizontal(int lines)
{
    void *event = m_createScrollWheelEvent(nullptr, quartz::scrollUnitLine, 1, int32_t(0));
    if (!event)
        return;
    m_setIntegerValueField(event, quartz::horizontalScrollField, int64_t(lines));
    postAndRelease(event);
}

void QuartzInjector::key(int keyCode, bool down, quint64 flags)
{
    void *event = m_createKeyboardEvent(nullptr, uint16_t(keyCode), down);
    if (!event)
        return;
    if (flags)
        m_setFlags(event, flags);
    postAndRelease(event);
}

bool QuartzInjector::text(const QString &character)
{
    if (!m_setUnicodeString)
        return false;
    // The key code is ignored once a string is attached; 0 is customary.
    for (bool down : {true, false}) {
        void *event = m_createKeyboardEvent(nullptr, 0, down);
        if (!event)
            continue;
        m_setUnicodeString(event, (unsigned long)character.size(),
                           reinterpret_cast<const uint16_t *>(character.utf16()));
        postAndRelease(event);
    }
    return true;
}

} // namespace tw
