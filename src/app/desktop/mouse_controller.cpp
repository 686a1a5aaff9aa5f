#include "desktop/mouse_controller.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/number_text.h"
#include "protocol/key_names.h"
#include "platform/injection/backend_selection.h"

#include <QLocale>
#include <algorithm>
#include <cmath>

namespace tw {

namespace {

const QString tag = QStringLiteral("[TW-MOUSE] ");

constexpr int scrollGuardMs = 16;
constexpr double scrollClamp = 120;
// Scroll amounts arrive as finger travel times the scroll speed times 0.8
// (both fingers' travel added up), and momentum velocities in the same units
// per tick. A wheel click already scrolls about three lines, some 50 px of
// content, in the common toolkits (GTK, Qt, Chromium, Firefox). At the default
// speed of 1.7 one unit is 1 / 1.36 px of travel, so 68 units make one click:
// 50 px of travel scroll one click's 50 px of content, as a laptop touchpad
// does, and the speed setting scales that from 0.18x (0.3) to 1.8x (3.0).
// Older phones send the same datagrams, so the conversion lives here.
constexpr double defaultScrollSpeed = 1.7;
constexpr double pixelsPerWheelClick = 50;
constexpr double scrollUnitsPerWheelClick = defaultScrollSpeed * 0.8 * pixelsPerWheelClick;
// A pause this long between pointer actions starts a new touch sequence: the
// desktop's own mouse may have moved the pointer meanwhile, so it is read
// again. Moving fingers send every 16 ms.
constexpr qint64 pointerResyncIdleMs = 100;
constexpr int momentumPeriodMs = 16;
constexpr double momentumDecay = 0.93;
constexpr double momentumStop = 0.3;
constexpr double zoomStep = 0.15;
constexpr int zoomMaxSteps = 3;
// Where no screen size is known, the tracked position still stays within
// the 16-bit coordinates every window system uses.
constexpr double fallbackEdge = 32767;

MouseController *s_instance = nullptr;


// The posted wheel amount for a whole number of lines: negated and clamped.
int wheelAmount(double lines)
{
    return int(-std::clamp(lines, -scrollClamp, scrollClamp));
}

} // namespace

quint64 MouseController::modifierFlags(const QStringList &modifiers)
{
    quint64 mask = 0;
    for (const QString &m : modifiers) {
        const QString name = m.toLower();
        if (name == QLatin1String("cmd") || name == QLatin1String("meta")
            || name == QLatin1String("win"))
            mask |= keyflag::command;
        else if (name == QLatin1String("ctrl"))
            mask |= keyflag::control;
        else if (name == QLatin1String("shift"))
            mask |= keyflag::shift;
        else if (name == QLatin1String("alt"))
            mask |= keyflag::alternate;
    }
    return mask;
}

MouseController &MouseController::instance()
{
    // Lives until the process ends, like the event loop it posts from.
    static MouseController *controller = [] {
        auto *c = new MouseController(createPlatformInjector(Clock::system()), Clock::system());
        s_instance = c;
        return c;
    }();
    return *controller;
}

void MouseController::releaseHeldInput()
{
    if (s_instance)
        s_instance->releaseHeld();
}

MouseController::MouseController(std::unique_ptr<InputInjector> injector, Clock *clock,
                                 QObject *parent)
    : QObject(parent), m_injector(std::move(injector)), m_clock(clock ? clock : Clock::system())
{
    if (!m_injector) {
        twLog(tag, QStringLiteral("No input injection available on this system"));
        return;
    }
    QString error;
    if (!m_injector->open(&error)) {
        twLog(tag, m_injector->platformName() + QStringLiteral(" init failed: ") + error);
        return;
    }
    m_initialized = true;
    twLog(tag, m_injector->platformName() + QLatin1Char(' ') + m_injector->facilityName()
                   + QStringLiteral(" initialized ✓"));
}

MouseController::~MouseController() = default;

void MouseController::dispatch(const MouseEvent &event)
{
    using Kind = MouseEvent::Kind;
    switch (event.kind()) {
    case Kind::move: move(event.motion().dx, event.motion().dy); break;
    case Kind::scroll: scroll(event.motion().dx, event.motion().dy); break;
    case Kind::scrollEnd: scrollEnd(event.motion().dx, event.motion().dy); break;
    case Kind::click: click(event.button().btn); break;
    case Kind::buttonDown: buttonDown(event.button().btn); break;
    case Kind::buttonUp: buttonUp(event.button().btn); break;
    case Kind::zoom: zoom(event.pinch().delta); break;
    case Kind::keyPress: keyPress(event.key().key, event.key().mod); break;
    case Kind::keyDown: keyDown(event.key().key); break;
    case Kind::keyUp: keyUp(event.key().key); break;
    case Kind::other: break;
    }
}

PointerButton MouseController::buttonFor(const QString &name)
{
    if (name == QLatin1String("right"))
        return PointerButton::right;
    if (name == QLatin1String("middle"))
        return PointerButton::middle;
    return PointerButton::left;
}

void MouseController::syncCursor()
{
    const qint64 now = m_clock->monotonicMs();
    const bool newSequence = !m_lastPointerAction || now - *m_lastPointerAction >= pointerResyncIdleMs;
    m_lastPointerAction = now;
    if (!newSequence)
        return;
    // Continue from where the pointer really is, so the desktop's own mouse
    // and the phone can be used in turn. Backends that cannot tell move
    // relatively, and the tracked position stands.
    if (const auto p = m_injector->pointerPosition()) {
        m_cursorX = std::round(p->x());
        m_cursorY = std::round(p->y());
    }
}

void MouseController::move(double dx, double dy)
{
    if (!m_initialized)
        return;
    syncCursor();
    m_moveRemainderX += dx;
    m_moveRemainderY += dy;
    const double ix = std::trunc(m_moveRemainderX);
    const double iy = std::trunc(m_moveRemainderY);
    if (ix == 0 && iy == 0)
        return;
    m_moveRemainderX -= ix;
    m_moveRemainderY -= iy;
    m_cursorX += ix;
    m_cursorY += iy;
    clampCursor();
    m_injector->moveTo(m_cursorX, m_cursorY);
}

void MouseController::clampCursor()
{
    // Kept on the screen: a position far outside it would need the same
    // distance back before the pointer moved again.
    const InputInjector::Area area =
        m_injector->pointerArea().value_or(InputInjector::Area{-fallbackEdge, -fallbackEdge, fallbackEdge, fallbackEdge});
    m_cursorX = std::clamp(m_cursorX, area.left, std::max(area.left, area.right));
    m_cursorY = std::clamp(m_cursorY, area.top, std::max(area.top, area.bottom));
}

void MouseController::buttonDown(const QString &button)
{
    twLog(tag, QStringLiteral("buttonDown button=") + button);
    if (!m_initialized)
        return;
    syncCursor();
    const PointerButton b = buttonFor(button);
    m_injector->button(b, true, m_cursorX, m_cursorY);
    if (!m_heldButtons.contains(b))
        m_heldButtons.append(b);
}

void MouseController::buttonUp(const QString &button)
{
    twLog(tag, QStringLiteral("buttonUp button=") + button);
    if (!m_initialized)
        return;
    syncCursor();
    const PointerButton b = buttonFor(button);
    m_injector->button(b, false, m_cursorX, m_cursorY);
    m_heldButtons.removeAll(b);
}

void MouseController::click(const QString &button)
{
    twLog(tag, QStringLiteral("click button=") + button);
    if (!m_initialized) {
        twLog(tag, QStringLiteral("not initialized"));
        return;
    }
    syncCursor();
    const PointerButton b = buttonFor(button);
    m_injector->button(b, true, m_cursorX, m_cursorY);
    m_injector->button(b, false, m_cursorX, m_cursorY);
    m_heldButtons.removeAll(b); // the click's release let go of it too
}

void MouseController::scroll(double dx, double dy)
{
    stopMomentum();
    if (!m_initialized)
        return;
    // Every datagram counts, also one inside the guard: its amount waits in
    // the accumulators for the next post.
    m_scrollAccumY += dy / scrollUnitsPerWheelClick;
    m_scrollAccumX += dx / scrollUnitsPerWheelClick;
    const qint64 now = m_clock->wallMs();
    const qint64 elapsed = now - m_lastScrollTime;
    // A wall clock set back must not silence scrolling until it catches up.
    if (elapsed >= 0 && elapsed < scrollGuardMs)
        return;
    if (postWholeClicks())
        m_lastScrollTime = now;
}

bool MouseController::postWholeClicks()
{
    const double iy = std::trunc(m_scrollAccumY);
    const double ix = std::trunc(m_scrollAccumX);
    if (iy != 0) {
        m_injector->scrollVertical(wheelAmount(iy));
        m_scrollAccumY -= iy;
    }
    if (ix != 0) {
        m_injector->scrollHorizontal(wheelAmount(ix));
        m_scrollAccumX -= ix;
    }
    return iy != 0 || ix != 0;
}

void MouseController::scrollEnd(double vx, double vy)
{
    twLog(tag, QStringLiteral("scrollEnd() vx=") + realNumberText(vx) + QStringLiteral(" vy=") + realNumberText(vy));
    // Whole clicks held back by the guard are not left for the next gesture.
    if (m_initialized && postWholeClicks())
        m_lastScrollTime = m_clock->wallMs();
    m_velocityX = vx;
    m_velocityY = vy;
    startMomentum(vx, vy);
}

void MouseController::startMomentum(double vx, double vy)
{
    stopMomentum();
    const bool starting = std::abs(vx) >= momentumStop || std::abs(vy) >= momentumStop;
    twLog(tag, QStringLiteral("_startMomentum() vx=") + realNumberText(vx) + QStringLiteral(" vy=") + realNumberText(vy)
                   + QStringLiteral(" — starting=")
                   + (starting ? QStringLiteral("true") : QStringLiteral("false")));
    if (!starting)
        return;
    if (!m_momentumTimer) {
        m_momentumTimer = m_clock->createTimer(this);
        m_momentumTimer->setSingleShot(false);
        connect(m_momentumTimer, &Timer::timeout, this, &MouseController::momentumTick);
    }
    m_momentumTimer->start(momentumPeriodMs);
}

void MouseController::stopMomentum()
{
    if (m_momentumTimer)
        m_momentumTimer->stop();
}

bool MouseController::momentumActive() const
{
    return m_momentumTimer && m_momentumTimer->isActive();
}

void MouseController::momentumTick()
{
    m_velocityX *= momentumDecay;
    m_velocityY *= momentumDecay;
    if (std::abs(m_velocityX) < momentumStop && std::abs(m_velocityY) < momentumStop) {
        m_velocityX = 0;
        m_velocityY = 0;
        stopMomentum();
        return;
    }
    if (!m_initialized)
        return;
    // The same units as scroll(), fractions carried from tick to tick.
    m_scrollAccumY += m_velocityY / scrollUnitsPerWheelClick;
    m_scrollAccumX += m_velocityX / scrollUnitsPerWheelClick;
    postWholeClicks();
}

void MouseController::zoom(double delta)
{
    if (!m_initialized || delta == 0)
        return;
    m_zoomAccum += delta;
    if (std::abs(m_zoomAccum) < zoomStep)
        return;
    const bool in = m_zoomAccum > 0;
    const int steps = int(std::clamp(std::floor(std::abs(m_zoomAccum) / zoomStep), 1.0,
                                     double(zoomMaxSteps)));
    m_zoomAccum = 0;
    twLog(tag, QStringLiteral("zoom: ") + (in ? QStringLiteral("IN") : QStringLiteral("OUT"))
                   + QStringLiteral(" steps=") + QString::number(steps));
    const int modifier = m_injector->zoomModifierKey();
    const int zoomKey = in ? vk::equal : vk::minus;
    for (int i = 0; i < steps; ++i) {
        m_injector->key(modifier, true, 0);
        m_injector->key(zoomKey, true, 0);
        m_injector->key(zoomKey, false, 0);
        m_injector->key(modifier, false, 0);
    }
}

void MouseController::keyDown(const QString &name)
{
    if (!m_initialized)
        return;
    if (auto code = keys::code(name)) {
        m_injector->key(*code, true, 0);
        if (!m_heldKeys.contains(*code))
            m_heldKeys.append(*code);
    } else {
        const QString lower = name.toLower();
        if (m_injector->namedKey(lower, true) && !m_heldNamed.contains(lower))
            m_heldNamed.append(lower);
    }
}

void MouseController::keyUp(const QString &name)
{
    if (!m_initialized)
        return;
    if (auto code = keys::code(name)) {
        m_injector->key(*code, false, 0);
        m_heldKeys.removeAll(*code);
    } else {
        const QString lower = name.toLower();
        m_injector->namedKey(lower, false);
        m_heldNamed.removeAll(lower);
    }
}

void MouseController::releaseHeld()
{
    stopMomentum();
    m_velocityX = 0;
    m_velocityY = 0;
    if (!m_initialized || !holdsInput())
        return;
    twLog(tag, QStringLiteral("releasing what the phone held: %1 button(s), %2 key(s)")
                   .arg(m_heldButtons.size())
                   .arg(m_heldKeys.size() + m_heldNamed.size()));
    // Keys first, in reverse order of pressing, so that a held modifier
    // cannot turn the button's release into a modified click.
    const QList<int> keys = std::exchange(m_heldKeys, {});
    for (auto it = keys.crbegin(); it != keys.crend(); ++it)
        m_injector->key(*it, false, 0);
    const QStringList named = std::exchange(m_heldNamed, {});
    for (auto it = named.crbegin(); it != named.crend(); ++it)
        m_injector->namedKey(*it, false);
    const QList<PointerButton> buttons = std::exchange(m_heldButtons, {});
    for (PointerButton b : buttons)
        m_injector->button(b, false, m_cursorX, m_cursorY);
}

void MouseController::keyPress(const QString &name, const QStringList &modifiers)
{
    if (!m_initialized)
        return;
    const quint64 flags = modifierFlags(modifiers);
    if (auto code = keys::code(name)) {
        m_injector->key(*code, true, flags);
        m_injector->key(*code, false, 0);
        m_heldKeys.removeAll(*code);
        return;
    }
    // One character, counted in code points so that characters outside the
    // basic plane count as one.
    if (name.toUcs4().size() == 1) {
        if (!m_injector->text(name)) {
            // Say what is missing in the words of the backend in use.
            const QString facility = m_injector->facilityName();
            const QString missing = facility == QLatin1String("Quartz")
                ? QStringLiteral("needs CGEventKeyboardSetUnicodeString")
                : facility + QStringLiteral(" cannot type it");
            twLog(tag, QStringLiteral("Unicode char injection: ") + name + QStringLiteral(" (") + missing + u')');
        }
        return;
    }
    const QString lower = name.toLower();
    if (m_injector->namedKey(lower, true))
        m_injector->namedKey(lower, false);
}

} // namespace tw
