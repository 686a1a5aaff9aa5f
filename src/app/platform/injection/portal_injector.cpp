#include "platform/injection/portal_injector.h"

#include "core/log.h"
#include "platform/preferences_store.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QRandomGenerator>
#include <cmath>

namespace tw {

namespace {

const QString tag = QStringLiteral("[TW-MOUSE] ");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");

QString stepMethod(int step)
{
    switch (step) {
    case 1: return QStringLiteral("CreateSession");
    case 2: return QStringLiteral("SelectDevices");
    case 3: return QStringLiteral("Start");
    default: return QString();
    }
}

} // namespace

PortalInjector::PortalInjector() : PortalInjector(Options{}) {}

PortalInjector::PortalInjector(Options options)
    : m_options(std::move(options)),
      m_access(m_options.access ? m_options.access : &RemoteControlAccess::instance()),
      m_preferences(m_options.preferences ? m_options.preferences : PreferencesStore::instance())
{
    connect(m_access, &RemoteControlAccess::askAgainRequested, this, &PortalInjector::requestAccess);
}

PortalInjector::~PortalInjector()
{
    closeSession();
}

RemoteControlAccess::State PortalInjector::state() const { return m_access->state(); }

bool PortalInjector::open(QString *error)
{
    QDBusConnection &bus = m_options.connection;
    QString reason;
    if (!bus.isConnected()) {
        reason = QStringLiteral("no D-Bus session bus");
    } else if (QDBusConnectionInterface *daemon = bus.interface()) {
        // One round trip at start; the portal itself is usually started on demand.
        const bool running = daemon->isServiceRegistered(portalService).value();
        const bool startable = running || daemon->activatableServiceNames().value().contains(portalService);
        if (!startable)
            reason = QStringLiteral("no desktop portal (") + portalService + QStringLiteral(") on the session bus");
    }
    if (!reason.isEmpty()) {
        if (error)
            *error = reason;
        return false;
    }
    m_watcher = new QDBusServiceWatcher(portalService, bus, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(m_watcher, &QDBusServiceWatcher::serviceUnregistered, this, &PortalInjector::onPortalGone);
    requestAccess();
    return true;
}

QString PortalInjector::newToken()
{
    return QStringLiteral("tarnwick%1_%2")
        .arg(++m_tokenCounter)
        .arg(QRandomGenerator::system()->generate());
}

void PortalInjector::requestAccess()
{
    closeSession();
    m_heldBack.clear();
    m_droppedPresses.clear();
    m_heldModifiers.clear();
    m_droppedLogged = false;
    // m_lastX/Y stay: the controller keeps its position across sessions.
    m_access->setState(RemoteControlAccess::State::waiting);
    twLog(tag, QStringLiteral("Portal: asking the desktop to allow remote control"));
    callPortal(Step::createSession, QStringLiteral("CreateSession"), {},
               {{QStringLiteral("session_handle_token"), newToken()}});
}

void PortalInjector::callPortal(Step step, const QString &method, QVariantList leadingArgs, QVariantMap options)
{
    QDBusConnection &bus = m_options.connection;
    const QString token = newToken();
    options.insert(QStringLiteral("handle_token"), token);
    // The portal derives the request's path from our name and the token;
    // listening before the call means a fast answer cannot be missed.
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(u':') ? 1 : 0).replace(u'.', u'_');
    m_requestPath = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' + token;
    bus.connect(portalService, m_requestPath, requestInterface, QStringLiteral("Response"), this,
                SLOT(onRequestResponse(QDBusMessage)));
    m_step = step;

    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, remoteDesktopInterface, method);
    leadingArgs << options;
    call.setArguments(leadingArgs);
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    const QString expected = m_requestPath;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, method, expected, step] {
        watcher->deleteLater();
        if (m_step != step || m_requestPath != expected)
            return;
        QDBusPendingReply<QDBusObjectPath> reply = *watcher;
        if (reply.isError()) {
            fail(RemoteControlAccess::State::failed,
                 method + QStringLiteral(" failed: ") + reply.error().message());
            return;
        }
        // Portals older than the handle_token rule answer with another path.
        const QString handle = reply.value().path();
        if (handle != m_requestPath) {
            m_options.connection.disconnect(portalService, m_requestPath, requestInterface,
                                            QStringLiteral("Response"), this,
                                            SLOT(onRequestResponse(QDBusMessage)));
            m_requestPath = handle;
            m_options.connection.connect(portalService, handle, requestInterface, QStringLiteral("Response"),
                                         this, SLOT(onRequestResponse(QDBusMessage)));
        }
    });
}

void PortalInjector::onRequestResponse(const QDBusMessage &message)
{
    if (message.path() != m_requestPath)
        return;
    m_options.connection.disconnect(portalService, m_requestPath, requestInterface, QStringLiteral("Response"),
                                    this, SLOT(onRequestResponse(QDBusMessage)));
    m_requestPath.clear();
    const QList<QVariant> args = message.arguments();
    const uint response = args.value(0).toUInt();
    QVariantMap results;
    if (args.size() > 1)
        results = qdbus_cast<QVariantMap>(args.at(1));
    const Step step = m_step;
    if (response == 1) {
        fail(RemoteControlAccess::State::refused, QStringLiteral("remote control was not allowed"));
        return;
    }
    if (response != 0) {
        fail(RemoteControlAccess::State::failed,
             stepMethod(int(step)) + QStringLiteral(" was ended by the desktop (response %1)").arg(response));
        return;
    }
    onStepDone(step, results);
}

void PortalInjector::onStepDone(Step step, const QVariantMap &results)
{
    switch (step) {
    case Step::createSession: {
        // The session handle comes as a string, not an object path.
        m_session = results.value(QStringLiteral("session_handle")).toString();
        if (m_session.isEmpty()) {
            fail(RemoteControlAccess::State::failed, QStringLiteral("CreateSession gave no session"));
            return;
        }
        m_options.connection.connect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                                     SLOT(onSessionClosed()));
        QVariantMap options{{QStringLiteral("types"), QVariant::fromValue(deviceKeyboard | devicePointer)},
                            {QStringLiteral("persist_mode"), QVariant::fromValue(persistUntilRevoked)}};
        const QString restoreToken = m_preferences->value(restoreTokenKey).toString();
        if (!restoreToken.isEmpty())
            options.insert(QStringLiteral("restore_token"), restoreToken);
        callPortal(Step::selectDevices, QStringLiteral("SelectDevices"),
                   {QVariant::fromValue(QDBusObjectPath(m_session))}, options);
        break;
    }
    case Step::selectDevices:
        callPortal(Step::start, QStringLiteral("Start"),
                   {QVariant::fromValue(QDBusObjectPath(m_session)), QString()}, {});
        break;
    case Step::start: {
        const uint devices = results.value(QStringLiteral("devices")).toUInt();
        if (!(devices & devicePointer)) {
            fail(RemoteControlAccess::State::refused, QStringLiteral("the desktop did not allow the pointer"));
            return;
        }
        // A token is good for one restore; each start hands out the next one.
        const QString token = results.value(QStringLiteral("restore_token")).toString();
        if (!token.isEmpty()) {
            m_preferences->setValue(restoreTokenKey, token);
            QString error;
            if (!m_preferences->sync(&error))
                twLog(tag, QStringLiteral("Portal: could not keep the restore token: ") + error);
        }
        m_step = Step::running;
        m_access->setState(RemoteControlAccess::State::granted);
        twLog(tag, QStringLiteral("Portal: remote control allowed"));
        flushHeldBack();
        break;
    }
    case Step::idle:
    case Step::running:
        break;
    }
}

void PortalInjector::fail(RemoteControlAccess::State state, const QString &reason)
{
    closeSession();
    const int dropped = int(m_heldBack.size());
    m_heldBack.clear();
    m_droppedPresses.clear();
    m_droppedLogged = false;
    twLog(tag, QStringLiteral("Portal: ") + reason
                   + (dropped ? QStringLiteral(" (%1 held-back events dropped)").arg(dropped) : QString()));
    m_access->setState(state, reason);
}

void PortalInjector::closeSession()
{
    QDBusConnection &bus = m_options.connection;
    if (!m_requestPath.isEmpty()) {
        bus.disconnect(portalService, m_requestPath, requestInterface, QStringLiteral("Response"), this,
                       SLOT(onRequestResponse(QDBusMessage)));
        m_requestPath.clear();
    }
    if (!m_session.isEmpty()) {
        bus.disconnect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                       SLOT(onSessionClosed()));
        if (bus.isConnected())
            bus.send(QDBusMessage::createMethodCall(portalService, m_session, sessionInterface,
                                                    QStringLiteral("Close")));
        m_session.clear();
    }
    m_step = Step::idle;
}

void PortalInjector::onSessionClosed()
{
    // Closed by the desktop (the person revoked it); no Close of ours needed.
    m_options.connection.disconnect(portalService, m_session, sessionInterface, QStringLiteral("Closed"), this,
                                    SLOT(onSessionClosed()));
    m_session.clear();
    fail(RemoteControlAccess::State::failed, QStringLiteral("the desktop ended remote control"));
}

void PortalInjector::onPortalGone()
{
    if (m_step == Step::idle)
        return;
    m_requestPath.clear();
    m_session.clear(); // its owner is gone; nobody to close it with
    fail(RemoteControlAccess::State::failed, QStringLiteral("the desktop portal went away"));
}

// --- posting -------------------------------------------------------------------

void PortalInjector::send(const Action &action)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, remoteDesktopInterface, action.method);
    QVariantList args{QVariant::fromValue(QDBusObjectPath(m_session)), QVariantMap()};
    args += action.args;
    call.setArguments(args);
    // No reply is waited for; the bus keeps the order of our messages.
    m_options.connection.send(call);
}

void PortalInjector::post(const QString &method, const QVariantList &args)
{
    const auto state = m_access->state();
    if (state == RemoteControlAccess::State::granted && m_step == Step::running) {
        send({method, args});
        return;
    }
    if (state != RemoteControlAccess::State::waiting) {
        if (!m_droppedLogged) {
            m_droppedLogged = true;
            twLog(tag, QStringLiteral("Portal: input ignored, remote control is not allowed"));
        }
        return;
    }
    // Moves made while waiting add up to one.
    static const QString motion = QStringLiteral("NotifyPointerMotion");
    if (method == motion && !m_heldBack.empty() && m_heldBack.back().method == motion) {
        QVariantList &last = m_heldBack.back().args;
        last[0] = last[0].toDouble() + args.value(0).toDouble();
        last[1] = last[1].toDouble() + args.value(1).toDouble();
        return;
    }
    // A press and its release are kept or dropped together, so nothing stays
    // held down when the queue was full.
    const bool pressable = method == QLatin1String("NotifyPointerButton")
                           || method == QLatin1String("NotifyKeyboardKeysym");
    const QString id = pressable ? method + u':' + QString::number(args.value(0).toInt()) : QString();
    const bool release = pressable && args.value(1).toUInt() == 0;
    if (release && m_droppedPresses.remove(id))
        return;
    if (int(m_heldBack.size()) >= m_options.maxHeldBack && !release) {
        if (pressable)
            m_droppedPresses.insert(id);
        if (!m_droppedLogged) {
            m_droppedLogged = true;
            twLog(tag, QStringLiteral("Portal: still waiting for the desktop, later input dropped"));
        }
        return;
    }
    m_heldBack.push_back({method, args});
}

void PortalInjector::flushHeldBack()
{
    if (m_heldBack.empty())
        return;
    twLog(tag, QStringLiteral("Portal: sending %1 held-back events").arg(m_heldBack.size()));
    while (!m_heldBack.empty()) {
        send(m_heldBack.front());
        m_heldBack.pop_front();
    }
    m_droppedPresses.clear();
    m_droppedLogged = false;
}

void PortalInjector::moveTo(double x, double y)
{
    // The portal moves relative to where the pointer is; the controller's
    // positions only ever change by what it was asked to move.
    const double dx = x - m_lastX;
    const double dy = y - m_lastY;
    m_lastX = x;
    m_lastY = y;
    if (dx == 0 && dy == 0)
        return;
    post(QStringLiteral("NotifyPointerMotion"), {QVariant(dx), QVariant(dy)});
}

void PortalInjector::button(PointerButton button, bool down, double x, double y)
{
    moveTo(x, y);
    int code = btnLeft;
    if (button == PointerButton::right)
        code = btnRight;
    else if (button == PointerButton::middle)
        code = btnMiddle;
    post(QStringLiteral("NotifyPointerButton"), {QVariant(code), QVariant::fromValue(uint(down ? 1 : 0))});
}

void PortalInjector::scrollVertical(int lines)
{
    // Our lines are positive upwards; the portal's steps downwards.
    if (lines != 0)
        post(QStringLiteral("NotifyPointerAxisDiscrete"), {QVariant::fromValue(uint(0)), QVariant(-lines)});
}

void PortalInjector::scrollHorizontal(int lines)
{
    // Positive is left here and right for the portal.
    if (lines != 0)
        post(QStringLiteral("NotifyPointerAxisDiscrete"), {QVariant::fromValue(uint(1)), QVariant(-lines)});
}

void PortalInjector::sendKeysym(unsigned long keysym, bool down, quint64 flags)
{
    auto keyEvent = [this](unsigned long sym, bool pressed) {
        post(QStringLiteral("NotifyKeyboardKeysym"), {QVariant(int(sym)), QVariant::fromValue(uint(pressed ? 1 : 0))});
    };
    if (down) {
        const QList<unsigned long> modifiers = xkeys::modifiersFor(flags);
        for (const unsigned long modifier : modifiers)
            keyEvent(modifier, true);
        keyEvent(keysym, true);
        m_heldModifiers.pressed(keysym, modifiers);
    } else {
        keyEvent(keysym, false);
        for (const unsigned long modifier : m_heldModifiers.released(keysym))
            keyEvent(modifier, false);
    }
}

void PortalInjector::key(int keyCode, bool down, quint64 flags)
{
    if (const unsigned long keysym = xkeys::forKeyCode(keyCode); keysym != xkeys::noSymbol)
        sendKeysym(keysym, down, flags);
}

bool PortalInjector::text(const QString &character)
{
    const unsigned long keysym = xkeys::forText(character);
    if (keysym == xkeys::noSymbol)
        return false;
    sendKeysym(keysym, true, 0);
    sendKeysym(keysym, false, 0);
    return true;
}

bool PortalInjector::namedKey(const QString &name, bool down)
{
    const unsigned long keysym = xkeys::forName(name);
    if (keysym == xkeys::noSymbol)
        return false;
    sendKeysym(keysym, down, 0);
    return true;
}

} // namespace tw
