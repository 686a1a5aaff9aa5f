#include "platform/injection/xtest_injector.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/injection/x_keysyms.h"

#include <QSet>
#include <QSocketNotifier>
#include <algorithm>
#include <cmath>

// Declarations and constants only; the functions are resolved at run time.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tw {

namespace {

const QString tag = QStringLiteral("[TW-MOUSE] ");

// How long a keycode lent to a character keeps it: clients look the symbol
// up when they see the mapping change, which may be after the key event.
constexpr int restoreDelayMs = 200;

// Our own displays, for the error handler (shared by every Xlib user in the
// process, so errors on other displays go to the handler we replaced).
QSet<Display *> &ownDisplays()
{
    static QSet<Display *> displays;
    return displays;
}
XErrorHandler previousErrorHandler = nullptr;
XIOErrorHandler previousIOErrorHandler = nullptr;

int onXError(Display *display, XErrorEvent *event)
{
    if (ownDisplays().contains(display)) {
        twLog(tag, QStringLiteral("X error %1 on request %2.%3")
                       .arg(event->error_code)
                       .arg(event->request_code)
                       .arg(event->minor_code));
        return 0;
    }
    return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

// Xlib's default handler exits the process; for our displays we return, and
// the exit handler marks the backend dead instead.
int onXIOError(Display *display)
{
    if (ownDisplays().contains(display))
        return 0;
    return previousIOErrorHandler ? previousIOErrorHandler(display) : 0;
}

int clampCoordinate(double v)
{
    // Root coordinates travel as 16-bit values; the server keeps the pointer
    // on screen either way.
    return int(std::clamp(v, -32768.0, 32767.0));
}

} // namespace

struct XTestInjector::Api {
    decltype(&XOpenDisplay) openDisplay = nullptr;
    decltype(&XCloseDisplay) closeDisplay = nullptr;
    decltype(&XFlush) flush = nullptr;
    decltype(&XDefaultScreen) defaultScreen = nullptr;
    decltype(&XDisplayWidth) displayWidth = nullptr;
    decltype(&XDisplayHeight) displayHeight = nullptr;
    decltype(&XConnectionNumber) connectionNumber = nullptr;
    decltype(&XPending) pending = nullptr;
    decltype(&XEventsQueued) eventsQueued = nullptr;
    decltype(&XkbQueryExtension) xkbQueryExtension = nullptr;
    decltype(&XkbSelectEvents) xkbSelectEvents = nullptr;
    decltype(&XNextEvent) nextEvent = nullptr;
    decltype(&XDisplayKeycodes) displayKeycodes = nullptr;
    decltype(&XGetKeyboardMapping) getKeyboardMapping = nullptr;
    decltype(&XChangeKeyboardMapping) changeKeyboardMapping = nullptr;
    decltype(&XRefreshKeyboardMapping) refreshKeyboardMapping = nullptr;
    decltype(&XGetPointerMapping) getPointerMapping = nullptr;
    decltype(&XRootWindow) rootWindow = nullptr;
    decltype(&XQueryPointer) queryPointer = nullptr;
    decltype(&XFree) free = nullptr;
    decltype(&XSetErrorHandler) setErrorHandler = nullptr;
    decltype(&XSetIOErrorHandler) setIOErrorHandler = nullptr;
    decltype(&XSetIOErrorExitHandler) setIOErrorExitHandler = nullptr; // libX11 1.7.1+
    decltype(&XTestQueryExtension) queryExtension = nullptr;
    decltype(&XTestFakeMotionEvent) fakeMotion = nullptr;
    decltype(&XTestFakeButtonEvent) fakeButton = nullptr;
    decltype(&XTestFakeKeyEvent) fakeKey = nullptr;
};

XTestInjector::XTestInjector(std::unique_ptr<SymbolLoader> loader, Clock *clock)
    : m_loader(std::move(loader)), m_clock(clock ? clock : Clock::system()),
      m_x(std::make_unique<Api>())
{
}

XTestInjector::~XTestInjector()
{
    m_notifier.reset();
    m_restoreTimer.reset();
    if (m_display && !m_dead) {
        restoreBorrowed();
        ownDisplays().remove(static_cast<Display *>(m_display));
        m_x->closeDisplay(static_cast<Display *>(m_display));
    }
}

bool XTestInjector::loadApi(QString *error)
{
    void *x11 = m_loader->open(QStringLiteral("libX11.so.6"), error);
    if (!x11)
        return false;
    void *xtst = m_loader->open(QStringLiteral("libXtst.so.6"), error);
    if (!xtst)
        return false;
    bool ok = true;
    auto resolve = [&](void *lib, const char *name, auto &slot, bool required = true) {
        if (!ok)
            return;
        QString reason;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
            m_loader->resolve(lib, name, &reason));
        if (!slot && required) {
            ok = false;
            *error = reason.isEmpty() ? QStringLiteral("symbol not found: ") + QLatin1String(name)
                                      : reason;
        }
    };
    resolve(x11, "XOpenDisplay", m_x->openDisplay);
    resolve(x11, "XCloseDisplay", m_x->closeDisplay);
    resolve(x11, "XFlush", m_x->flush);
    resolve(x11, "XDefaultScreen", m_x->defaultScreen);
    resolve(x11, "XDisplayWidth", m_x->displayWidth, false);
    resolve(x11, "XDisplayHeight", m_x->displayHeight, false);
    resolve(x11, "XConnectionNumber", m_x->connectionNumber);
    resolve(x11, "XPending", m_x->pending);
    resolve(x11, "XEventsQueued", m_x->eventsQueued);
    resolve(x11, "XkbQueryExtension", m_x->xkbQueryExtension, false);
    resolve(x11, "XkbSelectEvents", m_x->xkbSelectEvents, false);
    resolve(x11, "XNextEvent", m_x->nextEvent);
    resolve(x11, "XDisplayKeycodes", m_x->displayKeycodes);
    resolve(x11, "XGetKeyboardMapping", m_x->getKeyboardMapping);
    resolve(x11, "XChangeKeyboardMapping", m_x->changeKeyboardMapping);
    resolve(x11, "XRefreshKeyboardMapping", m_x->refreshKeyboardMapping);
    resolve(x11, "XGetPointerMapping", m_x->getPointerMapping);
    resolve(x11, "XRootWindow", m_x->rootWindow);
    resolve(x11, "XQueryPointer", m_x->queryPointer);
    resolve(x11, "XFree", m_x->free);
    resolve(x11, "XSetErrorHandler", m_x->setErrorHandler);
    resolve(x11, "XSetIOErrorHandler", m_x->setIOErrorHandler, false);
    resolve(x11, "XSetIOErrorExitHandler", m_x->setIOErrorExitHandler, false);
    resolve(xtst, "XTestQueryExtension", m_x->queryExtension);
    resolve(xtst, "XTestFakeMotionEvent", m_x->fakeMotion);
    resolve(xtst, "XTestFakeButtonEvent", m_x->fakeButton);
    resolve(xtst, "XTestFakeKeyEvent", m_x->fakeKey);
    return ok;
}

bool XTestInjector::open(QString *error)
{
    QString reason;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        reason = QStringLiteral("no X display (DISPLAY is not set)");
    } else if (loadApi(&reason)) {
        Display *display = m_x->openDisplay(nullptr);
        int eventBase = 0, errorBase = 0, major = 0, minor = 0;
        if (!display) {
            reason = QStringLiteral("cannot open display ") + qEnvironmentVariable("DISPLAY");
        } else if (!m_x->queryExtension(display, &eventBase, &errorBase, &major, &minor)) {
            reason = QStringLiteral("the X server has no XTEST extension");
            m_x->closeDisplay(display);
        } else {
            m_display = display;
        }
    }
    if (!m_display) {
        if (error)
            *error = reason;
        return false;
    }

    Display *display = static_cast<Display *>(m_display);
    ownDisplays().insert(display);
    XErrorHandler previous = m_x->setErrorHandler(&onXError);
    if (previous != &onXError)
        previousErrorHandler = previous;
    // Without an exit handler, returning from the I/O error handler exits anyway.
    if (m_x->setIOErrorExitHandler && m_x->setIOErrorHandler) {
        XIOErrorHandler previousIO = m_x->setIOErrorHandler(&onXIOError);
        if (previousIO != &onXIOError)
            previousIOErrorHandler = previousIO;
        m_x->setIOErrorExitHandler(
            display, [](Display *d, void *self) { XTestInjector::onIOErrorExit(d, self); }, this);
    }
    m_screen = m_x->defaultScreen(display);
    // Layout changes (setxkbmap, a layout switcher) come as XKB events; core
    // MappingNotify covers servers without XKB.
    int xkbOpcode = 0, xkbError = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (m_x->xkbQueryExtension && m_x->xkbSelectEvents
        && m_x->xkbQueryExtension(display, &xkbOpcode, &m_xkbEventBase, &xkbError, &xkbMajor,
                                  &xkbMinor)) {
        const unsigned long mask = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        m_x->xkbSelectEvents(display, XkbUseCoreKbd, mask, mask);
    } else {
        m_xkbEventBase = -1;
    }
    loadKeyboardMap();
    readPointerButtons();

    // Mapping changes arrive as events; nothing else is selected.
    m_notifier = std::make_unique<QSocketNotifier>(m_x->connectionNumber(display),
                                                   QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { drainEvents(); });
    m_restoreTimer.reset(m_clock->createTimer(nullptr));
    m_restoreTimer->setSingleShot(true);
    QObject::connect(m_restoreTimer.get(), &Timer::timeout, m_restoreTimer.get(),
                     [this] { restoreBorrowed(); });
    return true;
}

void XTestInjector::onIOErrorExit(void *, void *self)
{
    // Returning keeps the process alive; the display is unusable from here on.
    static_cast<XTestInjector *>(self)->markDead(QStringLiteral("connection to the X server lost"));
}

void XTestInjector::markDead(const QString &why)
{
    if (m_dead)
        return;
    m_dead = true;
    if (m_notifier)
        m_notifier->setEnabled(false);
    // The display stays ours: Xlib may report the broken connection again, and
    // it is never closed (closing talks to the server).
    twLog(tag, QStringLiteral("X11 injection stopped: ") + why);
}

void XTestInjector::loadKeyboardMap()
{
    Display *display = static_cast<Display *>(m_display);
    int minKeycode = 0, maxKeycode = 0, perKeycode = 0;
    m_x->displayKeycodes(display, &minKeycode, &maxKeycode);
    const int count = maxKeycode - minKeycode + 1;
    KeySym *symbols = m_x->getKeyboardMapping(display, KeyCode(minKeycode), count, &perKeycode);
    m_keycodeOf.clear();
    QList<int> spares;
    for (int i = 0; symbols && i < count; ++i) {
        const int keycode = minKeycode + i;
        if (m_borrowed.contains(keycode)) {
            spares << keycode;
            continue;
        }
        const KeySym *row = symbols + qsizetype(i) * perKeycode;
        if (std::all_of(row, row + perKeycode, [](KeySym s) { return s == NoSymbol; })) {
            spares << keycode;
            continue;
        }
        if (row[0] != NoSymbol && !m_keycodeOf.contains(row[0]))
            m_keycodeOf.insert(row[0], keycode);
    }
    if (symbols)
        m_x->free(symbols);
    m_spares = spares;
    ++m_mapLoads;
}

void XTestInjector::readPointerButtons()
{
    unsigned char map[32];
    m_pointerButtons = m_x->getPointerMapping(static_cast<Display *>(m_display), map, 32);
}

void XTestInjector::drainEvents()
{
    if (m_dead)
        return;
    Display *display = static_cast<Display *>(m_display);
    while (!m_dead && m_x->pending(display) > 0) {
        XEvent event;
        m_x->nextEvent(display, &event);
        if (m_dead)
            return;
        if (m_xkbEventBase >= 0 && event.type == m_xkbEventBase) {
            const auto &xkb = reinterpret_cast<const XkbEvent &>(event);
            if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
                loadKeyboardMap();
            } else if (xkb.any.xkb_type == XkbMapNotify) {
                const bool ours = xkb.map.num_key_syms == 1 && m_spares.contains(xkb.map.first_key_sym);
                if (!ours)
                    loadKeyboardMap();
            }
            continue;
        }
        if (event.type != MappingNotify)
            continue;
        XMappingEvent &mapping = event.xmapping;
        m_x->refreshKeyboardMapping(&mapping);
        if (mapping.request == MappingPointer) {
            readPointerButtons();
        } else if (mapping.request == MappingKeyboard) {
            // Our own lending shows up here too; only others' changes need a reload.
            const bool ours = mapping.count == 1 && m_spares.contains(mapping.first_keycode);
            if (!ours)
                loadKeyboardMap();
        }
    }
}

void XTestInjector::flush()
{
    if (m_dead)
        return;
    Display *display = static_cast<Display *>(m_display);
    m_x->flush(display);
    // Events Xlib has already read (while waiting for a reply) no longer wake
    // the socket notifier; this check makes no request.
    if (m_x->eventsQueued(display, QueuedAlready) > 0)
        drainEvents();
}

std::optional<InputInjector::Area> XTestInjector::pointerArea() const
{
    if (!m_display || !m_x->displayWidth || !m_x->displayHeight)
        return std::nullopt;
    // Read from the connection's own data, no round trip; a later resize of
    // the screen is not seen, and the server keeps the pointer on it anyway.
    Display *display = static_cast<Display *>(m_display);
    const int width = m_x->displayWidth(display, m_screen);
    const int height = m_x->displayHeight(display, m_screen);
    if (width <= 0 || height <= 0)
        return std::nullopt;
    return Area{0, 0, double(width - 1), double(height - 1)};
}

std::optional<QPointF> XTestInjector::pointerPosition()
{
    if (m_dead || !m_display)
        return std::nullopt;
    Display *display = static_cast<Display *>(m_display);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned int mask = 0;
    // One round trip; the controller asks only when a new touch sequence
    // starts, not for every move.
    const bool onScreen = m_x->queryPointer(display, m_x->rootWindow(display, m_screen), &root,
                                            &child, &rootX, &rootY, &winX, &winY, &mask);
    // Events read while waiting for the reply no longer wake the notifier.
    if (!m_dead && m_x->eventsQueued(display, QueuedAlready) > 0)
        drainEvents();
    if (!onScreen || m_dead)
        return std::nullopt; // on another screen of this display, or gone
    return QPointF(rootX, rootY);
}

void XTestInjector::moveTo(double x, double y)
{
    if (m_dead)
        return;
    m_x->fakeMotion(static_cast<Display *>(m_display), m_screen, clampCoordinate(x),
                    clampCoordinate(y), CurrentTime);
    flush();
}

void XTestInjector::button(PointerButton button, bool down, double x, double y)
{
    if (m_dead)
        return;
    // X presses where the pointer is; the controller's position is where it
    // was last read or moved to.
    Display *display = static_cast<Display *>(m_display);
    m_x->fakeMotion(display, m_screen, clampCoordinate(x), clampCoordinate(y), CurrentTime);
    unsigned int number = 1;
    if (button == PointerButton::middle)
        number = 2;
    else if (button == PointerButton::right)
        number = 3;
    m_x->fakeButton(display, number, down, CurrentTime);
    flush();
}

void XTestInjector::pressButton(unsigned int button, int times)
{
    if (m_dead || times == 0)
        return;
    // A button the pointer does not have would be refused by the server.
    if (int(button) > m_pointerButtons)
        return;
    Display *display = static_cast<Display *>(m_display);
    for (int i = 0; i < times; ++i) {
        m_x->fakeButton(display, button, True, CurrentTime);
        m_x->fakeButton(display, button, False, CurrentTime);
    }
    flush();
}

void XTestInjector::scrollVertical(int lines)
{
    pressButton(lines > 0 ? 4 : 5, std::abs(lines));
}

void XTestInjector::scrollHorizontal(int lines)
{
    pressButton(lines > 0 ? 6 : 7, std::abs(lines));
}

int XTestInjector::keycodeFor(unsigned long keysym)
{
    if (auto it = m_keycodeOf.constFind(keysym); it != m_keycodeOf.constEnd())
        return *it;
    for (auto it = m_borrowed.begin(); it != m_borrowed.end(); ++it) {
        if (it->keysym == keysym) {
            it->lastUse = ++m_useCounter;
            return it.key();
        }
    }
    // Lend a spare keycode: a free one, else the least recently used one not held down.
    int keycode = 0;
    for (int spare : std::as_const(m_spares)) {
        if (!m_borrowed.contains(spare)) {
            keycode = spare;
            break;
        }
    }
    if (!keycode) {
        quint64 oldest = ~quint64(0);
        for (auto it = m_borrowed.cbegin(); it != m_borrowed.cend(); ++it) {
            if (it->held == 0 && it->lastUse < oldest) {
                oldest = it->lastUse;
                keycode = it.key();
            }
        }
    }
    if (!keycode)
        return 0;
    // The same symbol on both levels, so Shift cannot change it.
    KeySym symbols[2] = {keysym, keysym};
    m_x->changeKeyboardMapping(static_cast<Display *>(m_display), keycode, 2, symbols, 1);
    m_borrowed.insert(keycode, Borrowed{keysym, 0, ++m_useCounter});
    m_restoreTimer->start(restoreDelayMs);
    return keycode;
}

void XTestInjector::restoreBorrowed()
{
    if (m_dead || !m_display)
        return;
    bool changed = false;
    for (auto it = m_borrowed.begin(); it != m_borrowed.end();) {
        if (it->held > 0) {
            ++it;
            continue;
        }
        KeySym none[2] = {NoSymbol, NoSymbol};
        m_x->changeKeyboardMapping(static_cast<Display *>(m_display), it.key(), 2, none, 1);
        it = m_borrowed.erase(it);
        changed = true;
    }
    if (changed)
        flush();
    if (!m_borrowed.isEmpty() && m_restoreTimer)
        m_restoreTimer->start(restoreDelayMs);
}

void XTestInjector::sendKeysym(unsigned long keysym, bool down, quint64 flags)
{
    if (m_dead)
        return;
    const int keycode = keycodeFor(keysym);
    if (!keycode)
        return;
    Display *display = static_cast<Display *>(m_display);
    if (down) {
        QList<int> modifiers;
        for (const unsigned long modifier : xkeys::modifiersFor(flags)) {
            if (const int mk = keycodeFor(modifier)) {
                m_x->fakeKey(display, mk, True, CurrentTime);
                modifiers << mk;
            }
        }
        m_x->fakeKey(display, keycode, True, CurrentTime);
        m_heldModifiers.pressed(keycode, modifiers);
        if (auto it = m_borrowed.find(keycode); it != m_borrowed.end())
            ++it->held;
    } else {
        m_x->fakeKey(display, keycode, False, CurrentTime);
        for (const int mk : m_heldModifiers.released(keycode))
            m_x->fakeKey(display, mk, False, CurrentTime);
        if (auto it = m_borrowed.find(keycode); it != m_borrowed.end()) {
            it->held = std::max(0, it->held - 1);
            m_restoreTimer->start(restoreDelayMs);
        }
    }
    flush();
}

void XTestInjector::key(int keyCode, bool down, quint64 flags)
{
    if (m_dead)
        return;
    if (const unsigned long keysym = xkeys::forKeyCode(keyCode); keysym != NoSymbol)
        sendKeysym(keysym, down, flags);
}

bool XTestInjector::text(const QString &character)
{
    if (m_dead)
        return false;
    const unsigned long keysym = xkeys::forText(character);
    if (keysym == NoSymbol || !keycodeFor(keysym))
        return false;
    sendKeysym(keysym, true, 0);
    sendKeysym(keysym, false, 0);
    return true;
}

bool XTestInjector::namedKey(const QString &name, bool down)
{
    const unsigned long keysym = xkeys::forName(name);
    if (keysym == NoSymbol)
        return false;
    if (!m_dead)
        sendKeysym(keysym, down, 0);
    return true;
}

} // namespace tw
