/*
 * Swaps the X11 desktop's standard arrow cursors for the application's artwork while a phone is
 * connected, and puts the originals back afterwards. A single X11Cursors object, created on first
 * use, loads Xlib, XFixes and Xcursor with dlopen, opens its own display and draws the artwork
 * once. If any of these steps fails, it keeps the reason and every later call does nothing. All of
 * CursorService's functions go through this object, and its active flag makes repeated installs or
 * uninstalls harmless.
 */
#include "platform/cursor_service.h"

#include "core/log.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <array>
#include <cstring>
#include <dlfcn.h>

// Declarations and constants only; the functions are resolved at run time.
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

namespace tw {

namespace {

const QString kTag = QStringLiteral("[TW-CURSOR] ");
const QString kArtwork = QStringLiteral(":/assets/images/tw_cursor.svg");
// Hot spot of the artwork, in its own 32-unit grid.
constexpr double kArtworkSize = 32.0;
// The hot spot sits 2 units in from the top-left corner on both axes, scaled to the drawn size.
constexpr double kHotSpot = 2.0;

// The names cursor themes give the standard arrow, and the core cursor
// font's shape used when no theme is installed.
struct ArrowName {
    const char *name;
    unsigned int shape;
};
constexpr std::array<ArrowName, 4> kArrows = {{
    {"left_ptr", XC_left_ptr},
    {"default", XC_left_ptr},
    {"arrow", XC_arrow},
    {"top_left_arrow", XC_top_left_arrow},
}};

// Casts the symbol that dlsym finds to the pointer type of fn. It returns false when the library
// has no such name, and that makes open() give up.
template <typename F>
bool resolve(void *library, const char *name, F &fn)
{
    fn = reinterpret_cast<F>(dlsym(library, name));
    return fn != nullptr;
}

class X11Cursors {
public:
    static X11Cursors &instance()
    {
        // Lives until the process ends: the display stays open so the
        // cursors we hand out stay valid.
        static X11Cursors *cursors = new X11Cursors;
        return *cursors;
    }

    bool available() const { return m_display != nullptr; }
    const QString &reason() const { return m_reason; }
    bool active() const { return m_active; }

    void install()
    {
        // Installing happens once only. While the cursor is active, a second pass would overwrite
        // m_saved and lose the copies.
        if (!m_display || m_active)
            return;
        for (size_t i = 0; i < kArrows.size(); ++i) {
            const char *name = kArrows[i].name;
            // A copy of what the name shows today, under a name of our own
            // so the swap below leaves it alone; it goes back at restore.
            m_saved[i] = m_createFontCursor(m_display, kArrows[i].shape);
            m_setCursorName(m_display, m_saved[i], savedName(i).constData());
            // One product cursor per name, carrying that name, so that the
            // swapped cursors can be found again by name.
            m_product[i] = m_imageLoadCursor(m_display, m_image);
            m_setCursorName(m_display, m_product[i], name);
            // XFixes changes every cursor carrying this name, in all windows, to the product
            // cursor. That is why the saved copy was renamed first.
            m_changeCursorByName(m_display, m_product[i], name);
        }
        m_sync(m_display, False);
        m_active = true;
        twLog(kTag, QStringLiteral("Tarnwick cursor on"));
    }

    void uninstall()
    {
        if (!m_display || !m_active)
            return;
        for (size_t i = 0; i < kArrows.size(); ++i) {
            const char *name = kArrows[i].name;
            // The saved copy takes the name back and then replaces every cursor now carrying it,
            // which are the product cursors named at install.
            m_setCursorName(m_display, m_saved[i], name);
            m_changeCursorByName(m_display, m_saved[i], name);
            // The windows keep their references; only our handles go.
            m_freeCursor(m_display, m_saved[i]);
            m_freeCursor(m_display, m_product[i]);
            m_saved[i] = m_product[i] = 0;
        }
        // Before returning: the process may be about to end.
        m_sync(m_display, False);
        m_active = false;
        twLog(kTag, QStringLiteral("System cursor restored"));
    }

private:
    X11Cursors()
    {
        m_reason = open();
        if (!m_reason.isEmpty()) {
            if (m_display)
                m_closeDisplay(m_display);
            m_display = nullptr;
            twLog(kTag, QStringLiteral("Cursor replacement not available: ") + m_reason);
        }
    }

    static QByteArray savedName(size_t i) { return QByteArray("tarnwick-saved-") + kArrows[i].name; }

    QString open()
    {
        // Any Qt platform other than xcb, or no GUI application at all, leaves the service
        // unavailable.
        if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb"))
            return QStringLiteral("not an X11 session");
        void *x11 = dlopen("libX11.so.6", RTLD_NOW);
        void *xfixes = dlopen("libXfixes.so.3", RTLD_NOW);
        void *xcursor = dlopen("libXcursor.so.1", RTLD_NOW);
        if (!x11 || !xfixes || !xcursor)
            return QStringLiteral("X11 libraries missing: ") + QString::fromLocal8Bit(dlerror());
        if (!resolve(x11, "XOpenDisplay", m_openDisplay) || !resolve(x11, "XCloseDisplay", m_closeDisplay)
            || !resolve(x11, "XCreateFontCursor", m_createFontCursor) || !resolve(x11, "XFreeCursor", m_freeCursor)
            || !resolve(x11, "XSync", m_sync) || !resolve(xfixes, "XFixesQueryExtension", m_queryExtension)
            || !resolve(xfixes, "XFixesQueryVersion", m_queryVersion)
            || !resolve(xfixes, "XFixesChangeCursorByName", m_changeCursorByName)
            || !resolve(xfixes, "XFixesSetCursorName", m_setCursorName)
            || !resolve(xcursor, "XcursorImageCreate", m_imageCreate)
            || !resolve(xcursor, "XcursorImageLoadCursor", m_imageLoadCursor)
            || !resolve(xcursor, "XcursorGetDefaultSize", m_defaultSize))
            return QStringLiteral("X11 functions missing");
        // A null name makes Xlib use the DISPLAY variable. This connection is separate from Qt's.
        m_display = m_openDisplay(nullptr);
        if (!m_display)
            return QStringLiteral("cannot open the display");
        int event = 0, error = 0, major = 0, minor = 0;
        if (!m_queryExtension(m_display, &event, &error))
            return QStringLiteral("the X server has no XFixes");
        // Cursor names came with XFixes 2.
        if (!m_queryVersion(m_display, &major, &minor) || major < 2)
            return QStringLiteral("XFixes %1.%2 is too old").arg(major).arg(minor);
        // The artwork is drawn once, at Xcursor's default size held between 16 and 128 pixels: a
        // default of 8 draws at 16, and a default of 200 draws at 128.
        m_image = renderArtwork(std::clamp(m_defaultSize(m_display), 16, 128));
        if (!m_image)
            return QStringLiteral("cannot draw ") + kArtwork;
        return {};
    }

    XcursorImage *renderArtwork(int size)
    {
        QSvgRenderer renderer(kArtwork);
        if (!renderer.isValid())
            return nullptr;
        QImage picture(size, size, QImage::Format_ARGB32_Premultiplied);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        renderer.render(&painter, QRectF(0, 0, size, size));
        painter.end();
        XcursorImage *image = m_imageCreate(size, size);
        if (!image)
            return nullptr;
        // For example, at 24 pixels 2 * 24 / 32 = 1.5, which truncates to a hot spot of 1; at 48
        // pixels the hot spot is 3.
        image->xhot = XcursorDim(kHotSpot * size / kArtworkSize);
        image->yhot = image->xhot;
        // Both are premultiplied 0xAARRGGBB in host order.
        for (int y = 0; y < size; ++y)
            std::memcpy(image->pixels + y * size, picture.constScanLine(y), size_t(size) * 4);
        return image;
    }

    Display *m_display = nullptr;
    QString m_reason;
    bool m_active = false;
    XcursorImage *m_image = nullptr;
    // There is one entry per kArrows name: m_saved holds the copies restored at uninstall, and
    // m_product holds the swapped-in cursors. Both are zero when nothing is installed.
    std::array<Cursor, kArrows.size()> m_saved{};
    std::array<Cursor, kArrows.size()> m_product{};

    // resolve() fills these pointers in open(). They stay null when open() fails before reaching
    // them, and then m_display is null too, which every public action checks first.
    Display *(*m_openDisplay)(const char *) = nullptr;
    int (*m_closeDisplay)(Display *) = nullptr;
    Cursor (*m_createFontCursor)(Display *, unsigned int) = nullptr;
    int (*m_freeCursor)(Display *, Cursor) = nullptr;
    int (*m_sync)(Display *, Bool) = nullptr;
    Bool (*m_queryExtension)(Display *, int *, int *) = nullptr;
    Status (*m_queryVersion)(Display *, int *, int *) = nullptr;
    void (*m_changeCursorByName)(Display *, Cursor, const char *) = nullptr;
    void (*m_setCursorName)(Display *, Cursor, const char *) = nullptr;
    XcursorImage *(*m_imageCreate)(int, int) = nullptr;
    Cursor (*m_imageLoadCursor)(Display *, const XcursorImage *) = nullptr;
    int (*m_defaultSize)(Display *) = nullptr;
};

} // namespace

bool CursorService::isAvailable() { return X11Cursors::instance().available(); }

QString CursorService::unavailableReason() { return X11Cursors::instance().reason(); }

void CursorService::apply(bool useCustomCursor, bool phoneConnected)
{
    X11Cursors &cursors = X11Cursors::instance();
    // The arrow is replaced only when the user wants it and a phone is connected. Any other
    // combination restores the system cursor.
    if (useCustomCursor && phoneConnected)
        cursors.install();
    else
        cursors.uninstall();
}

// Same as uninstall: nothing happens if the artwork is not on or the service is unavailable.
void CursorService::restore() { X11Cursors::instance().uninstall(); }

bool CursorService::customCursorActive() { return X11Cursors::instance().active(); }

} // namespace tw
