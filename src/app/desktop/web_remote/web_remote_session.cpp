/*
 * Turns one browser's decoded messages into desktop input. Touch and surface messages go to a
 * gesture engine the session owns; its clicks, moves, scrolls and zooms come back through the
 * private InputSender overrides as MouseEvents for the dispatch callback. Text, key and settings
 * messages bypass the engine. Once end() has run, handle() ignores every message, so nothing from
 * a departed browser is injected.
 */
#include "desktop/web_remote/web_remote_session.h"

#include "protocol/web_remote_message.h"
#include "gesture/gesture_engine.h"
#include "protocol/key_names.h"

namespace tw {

WebRemoteSession::WebRemoteSession(Dispatch dispatch, Clock *clock, QObject *parent)
    : QObject(parent), m_dispatch(std::move(dispatch))
{
    // The trail is only drawn on a phone's own screen.
    m_settings.showTrail = false;
    // The 400×700 size holds only until the page's surface message sets the real one. A null clock
    // is passed on as is; the engine's constructor then falls back to the system clock.
    m_engine = std::make_unique<GestureEngine>(static_cast<InputSender &>(*this), m_settings, QSizeF(400, 700), clock);
    // Enabling the flush here lets two-finger scroll go out on the flush grid while the fingers
    // move, not only when one lifts.
    m_engine->startScrollFlush();
    // Engine feedback is re-emitted as this session's own signal, so listeners never touch the
    // engine.
    connect(m_engine.get(), &GestureEngine::feedback, this, &WebRemoteSession::feedback);
}

WebRemoteSession::~WebRemoteSession()
{
    // A held drag-lock button or pending tap is settled even if the owner never called end(); the
    // m_ended guard stops it running twice.
    end();
}

void WebRemoteSession::end()
{
    if (m_ended)
        return;
    m_ended = true;
    // releaseForLeave must come first: it sends the pending click or button-up through the sender,
    // while shutdown only stops the timers.
    m_engine->releaseForLeave();
    m_engine->shutdown();
}

void WebRemoteSession::handle(const WebRemoteMessage &message)
{
    if (m_ended)
        return;
    using Kind = WebRemoteMessage::Kind;
    switch (message.kind) {
    case Kind::touchStart:
        for (const auto &t : message.touches)
            m_engine->_onPointerDown({t.id, t.position});
        break;
    case Kind::touchMove:
        for (const auto &t : message.touches)
            m_engine->_onPointerMove({t.id, t.position});
        // Nothing crosses a network from here: the motion of this message is
        // handed on now instead of at the next 16 ms drain tick.
        m_engine->moveDrainTick();
        break;
    case Kind::touchEnd:
        for (const auto &t : message.touches)
            m_engine->_onPointerUp({t.id, t.position});
        break;
    case Kind::touchCancel:
        for (const auto &t : message.touches)
            m_engine->_onPointerCancel({t.id, t.position});
        break;
    case Kind::surface:
        m_engine->setSurfaceSize(message.surface);
        break;
    case Kind::text:
        typeText(message.text);
        break;
    case Kind::key:
        // A key message becomes a single press of the named key; keyEventsFor's shift wrapping
        // applies only to typed text.
        m_dispatch(MouseEvent::keyPress(message.text));
        break;
    case Kind::click:
        m_engine->_fireClick(message.text);
        break;
    case Kind::settings:
        // Only these three fields change; showTrail stays off as the constructor set it.
        m_settings.mouseSpeed = message.mouseSpeed;
        m_settings.scrollSpeed = message.scrollSpeed;
        m_settings.invertScroll = message.invertScroll;
        break;
    }
}

QList<MouseEvent> WebRemoteSession::keyEventsFor(const QString &character)
{
    // A tab cannot reach a phone's field, but a browser's can; it is a key.
    if (character == QLatin1String("\t"))
        return {MouseEvent::keyPress(keys::tab)};
    // The rest as the phone's keyboard sends it; a character beyond the
    // basic plane stays one name.
    const keys::TypedKey typed = keys::typedKey(character);
    // With shift reported, the key is framed by shift down and up, giving three events instead of
    // one.
    if (typed.shift)
        return {MouseEvent::keyDown(keys::shift), MouseEvent::keyPress(typed.key), MouseEvent::keyUp(keys::shift)};
    return {MouseEvent::keyPress(typed.key)};
}

void WebRemoteSession::typeText(const QString &text)
{
    // Iterating UCS-4 keeps a surrogate pair together as one code point, so it becomes one
    // character passed to keyEventsFor.
    for (char32_t cp : text.toUcs4()) {
        for (const MouseEvent &e : keyEventsFor(QString::fromUcs4(&cp, 1)))
            m_dispatch(e);
    }
}

void WebRemoteSession::sendMove(double dx, double dy) { m_dispatch(MouseEvent::move(dx, dy)); }
void WebRemoteSession::sendClick(const QString &button) { m_dispatch(MouseEvent::click(button)); }
// Button down and up are always the left button.
void WebRemoteSession::sendButtonDown() { m_dispatch(MouseEvent::buttonDown(QStringLiteral("left"))); }
void WebRemoteSession::sendButtonUp() { m_dispatch(MouseEvent::buttonUp(QStringLiteral("left"))); }
void WebRemoteSession::sendScroll(double dx, double dy) { m_dispatch(MouseEvent::scroll(dx, dy)); }
void WebRemoteSession::sendScrollEnd(double vx, double vy) { m_dispatch(MouseEvent::scrollEnd(vx, vy)); }
void WebRemoteSession::sendZoom(double delta) { m_dispatch(MouseEvent::zoom(delta)); }

} // namespace tw
