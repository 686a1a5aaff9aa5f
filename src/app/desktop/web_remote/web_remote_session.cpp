#include "desktop/web_remote/web_remote_session.h"

#include "protocol/web_remote_message.h"
#include "gesture/gesture_engine.h"

#include <QHash>

namespace tw {

namespace {

MouseEvent inputEvent(const QString &t)
{
    MouseEvent e;
    e.t = t;
    return e;
}

MouseEvent keyEvent(const QString &t, const QString &key)
{
    MouseEvent e = inputEvent(t);
    e.key = key;
    return e;
}

// The same table as the phone's keyboard tool: shifted symbols are typed as
// shift plus their base key.
const QHash<QChar, QString> &shiftTable()
{
    static const QHash<QChar, QString> table = {
        {u'!', QStringLiteral("1")}, {u'@', QStringLiteral("2")}, {u'#', QStringLiteral("3")},
        {u'$', QStringLiteral("4")}, {u'%', QStringLiteral("5")}, {u'^', QStringLiteral("6")},
        {u'&', QStringLiteral("7")}, {u'*', QStringLiteral("8")}, {u'(', QStringLiteral("9")},
        {u')', QStringLiteral("0")}, {u'_', QStringLiteral("-")}, {u'+', QStringLiteral("=")},
        {u'{', QStringLiteral("[")}, {u'}', QStringLiteral("]")}, {u'|', QStringLiteral("\\")},
        {u':', QStringLiteral(";")}, {u'"', QStringLiteral("'")}, {u'<', QStringLiteral(",")},
        {u'>', QStringLiteral(".")}, {u'?', QStringLiteral("/")}, {u'~', QStringLiteral("`")},
    };
    return table;
}

} // namespace

WebRemoteSession::WebRemoteSession(Dispatch dispatch, Clock *clock, QObject *parent)
    : QObject(parent), m_dispatch(std::move(dispatch))
{
    // The trail is only drawn on a phone's own screen.
    m_settings.showTrail = false;
    m_engine = std::make_unique<GestureEngine>(static_cast<InputSender &>(*this), m_settings, QSizeF(400, 700), clock);
    m_engine->startScrollFlush();
    connect(m_engine.get(), &GestureEngine::feedback, this, &WebRemoteSession::feedback);
}

WebRemoteSession::~WebRemoteSession()
{
    end();
}

void WebRemoteSession::end()
{
    if (m_ended)
        return;
    m_ended = true;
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
        m_dispatch(keyEvent(QStringLiteral("k"), message.text));
        break;
    case Kind::click:
        m_engine->_fireClick(message.text);
        break;
    case Kind::settings:
        m_settings.mouseSpeed = message.mouseSpeed;
        m_settings.scrollSpeed = message.scrollSpeed;
        m_settings.invertScroll = message.invertScroll;
        break;
    }
}

QList<MouseEvent> WebRemoteSession::keyEventsFor(const QString &character)
{
    const QString k = QStringLiteral("k");
    if (character == QLatin1String(" "))
        return {keyEvent(k, QStringLiteral("space"))};
    if (character == QLatin1String("\n"))
        return {keyEvent(k, QStringLiteral("enter"))};
    if (character == QLatin1String("\t"))
        return {keyEvent(k, QStringLiteral("tab"))};
    QString base;
    if (character.size() == 1) {
        const QChar c = character.at(0);
        base = shiftTable().value(c);
        if (base.isEmpty() && c >= u'A' && c <= u'Z')
            base = character.toLower();
    }
    if (!base.isEmpty())
        return {keyEvent(QStringLiteral("kd"), QStringLiteral("shift")), keyEvent(k, base),
                keyEvent(QStringLiteral("ku"), QStringLiteral("shift"))};
    // Everything else by its own name; the desktop types what its key table
    // lacks as text. A character beyond the basic plane stays one name.
    return {keyEvent(k, character)};
}

void WebRemoteSession::typeText(const QString &text)
{
    for (char32_t cp : text.toUcs4()) {
        for (const MouseEvent &e : keyEventsFor(QString::fromUcs4(&cp, 1)))
            m_dispatch(e);
    }
}

void WebRemoteSession::sendMove(double dx, double dy)
{
    MouseEvent e = inputEvent(QStringLiteral("m"));
    e.dx = dx;
    e.dy = dy;
    m_dispatch(e);
}

void WebRemoteSession::sendClick(const QString &button)
{
    MouseEvent e = inputEvent(QStringLiteral("c"));
    e.btn = button;
    m_dispatch(e);
}

void WebRemoteSession::sendButtonDown()
{
    MouseEvent e = inputEvent(QStringLiteral("d"));
    e.btn = QStringLiteral("left");
    m_dispatch(e);
}

void WebRemoteSession::sendButtonUp()
{
    MouseEvent e = inputEvent(QStringLiteral("u"));
    e.btn = QStringLiteral("left");
    m_dispatch(e);
}

void WebRemoteSession::sendScroll(double dx, double dy)
{
    MouseEvent e = inputEvent(QStringLiteral("s"));
    e.dx = dx;
    e.dy = dy;
    m_dispatch(e);
}

void WebRemoteSession::sendScrollEnd(double vx, double vy)
{
    MouseEvent e = inputEvent(QStringLiteral("se"));
    e.dx = vx;
    e.dy = vy;
    m_dispatch(e);
}

void WebRemoteSession::sendZoom(double delta)
{
    MouseEvent e = inputEvent(QStringLiteral("z"));
    e.delta = delta;
    m_dispatch(e);
}

} // namespace tw
