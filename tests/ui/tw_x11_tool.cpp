// Test helper for a real X display:
//   tw_x11_tool shot FILE.png    saves the whole screen
//   tw_x11_tool close WINDOW_ID  asks the window to close, as a window
//                                manager's close button does (WM_DELETE_WINDOW)
//   tw_x11_tool root-cursor      gives the root window the standard arrow under
//                                its theme name "left_ptr", as desktops do
//   tw_x11_tool cursor           prints the cursor shown now: name, size, hot
//                                spot and a hash of its pixels
//   tw_x11_tool owner SELECTION  prints the selection's owner window (0: none)
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

namespace {

// The QGuiApplication has to exist before primaryScreen is asked for. Grabbing window 0 takes the
// whole screen, and save picks the image format from the file's suffix; the exit code is 1 if the
// save fails.
int shot(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) {
        fprintf(stderr, "no screen\n");
        return 1;
    }
    const QPixmap pixmap = screen->grabWindow(0);
    return pixmap.save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}

// The id is parsed with base 0, so both "0x1e00007" and decimal work, and text that isn't a number
// gives window 0.
int closeWindow(const char *idText)
{
    // Xlib is loaded at run time, as the programs do.
    void *x11 = dlopen("libX11.so.6", RTLD_NOW);
    if (!x11) {
        fprintf(stderr, "libX11.so.6 not found\n");
        return 1;
    }
    auto openDisplay = reinterpret_cast<Display *(*)(const char *)>(dlsym(x11, "XOpenDisplay"));
    auto internAtom = reinterpret_cast<Atom (*)(Display *, const char *, Bool)>(dlsym(x11, "XInternAtom"));
    auto sendEvent = reinterpret_cast<Status (*)(Display *, Window, Bool, long, XEvent *)>(dlsym(x11, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(Display *)>(dlsym(x11, "XFlush"));
    auto closeDisplay = reinterpret_cast<int (*)(Display *)>(dlsym(x11, "XCloseDisplay"));
    // A missing Xlib symbol ends the command with code 1 and prints nothing.
    if (!openDisplay || !internAtom || !sendEvent || !flush || !closeDisplay)
        return 1;
    Display *display = openDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const Window window = Window(strtoul(idText, nullptr, 0));
    XEvent event = {};
    // Format 32 makes the server read data.l as 32-bit items: the first is the WM_DELETE_WINDOW
    // atom, the second a timestamp.
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = internAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(internAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. A nonzero
    // status means only that the event was sent, not that the window has closed.
    const Status ok = sendEvent(display, window, False, NoEventMask, &event);
    flush(display);
    closeDisplay(display);
    return ok ? 0 : 1;
}

// Ends the process with code 1 when the library handle is null or lacks the symbol, so callers
// never check the result.
template <typename F>
F symbol(void *library, const char *name)
{
    F fn = library ? reinterpret_cast<F>(dlsym(library, name)) : nullptr;
    if (!fn) {
        fprintf(stderr, "%s not found\n", name);
        exit(1);
    }
    return fn;
}

// Opens both libraries and the display. A missing libXfixes is noticed only when an XFixes symbol
// is asked for, so commands that use Xlib alone still run. The destructor closes the display but
// leaves the libraries loaded.
struct Xlib {
    Xlib()
    {
        x11 = dlopen("libX11.so.6", RTLD_NOW);
        xfixes = dlopen("libXfixes.so.3", RTLD_NOW);
        openDisplay = symbol<decltype(openDisplay)>(x11, "XOpenDisplay");
        closeDisplay = symbol<decltype(closeDisplay)>(x11, "XCloseDisplay");
        internAtom = symbol<decltype(internAtom)>(x11, "XInternAtom");
        free = symbol<decltype(free)>(x11, "XFree");
        display = openDisplay(nullptr);
        if (!display) {
            fprintf(stderr, "cannot open display\n");
            exit(1);
        }
    }
    ~Xlib() { closeDisplay(display); }

    void *x11 = nullptr;
    void *xfixes = nullptr;
    Display *display = nullptr;
    Display *(*openDisplay)(const char *) = nullptr;
    int (*closeDisplay)(Display *) = nullptr;
    Atom (*internAtom)(Display *, const char *, Bool) = nullptr;
    int (*free)(void *) = nullptr;
};

int rootCursor()
{
    Xlib x;
    auto createFontCursor = symbol<Cursor (*)(Display *, unsigned int)>(x.x11, "XCreateFontCursor");
    auto defineCursor = symbol<int (*)(Display *, Window, Cursor)>(x.x11, "XDefineCursor");
    auto sync = symbol<int (*)(Display *, Bool)>(x.x11, "XSync");
    auto setCursorName = symbol<void (*)(Display *, Cursor, const char *)>(x.xfixes, "XFixesSetCursorName");
    // The font cursor comes from the cursor theme when one is installed, the
    // way a desktop's own arrow does.
    const Cursor cursor = createFontCursor(x.display, XC_left_ptr);
    // Naming the cursor is what lets the cursor command report "left_ptr" for this arrow.
    setCursorName(x.display, cursor, "left_ptr");
    defineCursor(x.display, DefaultRootWindow(x.display), cursor);
    // XSync waits until the server has handled the requests, so the root cursor is set by the time
    // the tool exits.
    sync(x.display, False);
    return 0;
}

// XFixes reports the cursor on screen now. Each entry of pixels carries one 32-bit ARGB value.
int shownCursor()
{
    Xlib x;
    auto getCursorImage = symbol<XFixesCursorImage *(*)(Display *)>(x.xfixes, "XFixesGetCursorImage");
    XFixesCursorImage *image = getCursorImage(x.display);
    if (!image) {
        fprintf(stderr, "no cursor image\n");
        return 1;
    }
    // FNV-1a over the 32-bit ARGB values.
    unsigned long long hash = 1469598103934665603ULL;
    for (int i = 0; i < image->width * image->height; ++i) {
        const unsigned int argb = unsigned(image->pixels[i]);
        for (int b = 0; b < 4; ++b) {
            // The bytes go in lowest first, so the pixel 0xff102030 feeds 0x30, 0x20, 0x10 and
            // then 0xff.
            hash ^= (argb >> (8 * b)) & 0xff;
            hash *= 1099511628211ULL;
        }
    }
    printf("name=%s size=%dx%d hot=%d,%d pixels=%016llx\n", image->name ? image->name : "", image->width,
           image->height, image->xhot, image->yhot, hash);
    // The image comes from Xlib, so it is freed with XFree rather than delete.
    x.free(image);
    return 0;
}

int selectionOwner(const char *selection)
{
    Xlib x;
    auto getOwner = symbol<Window (*)(Display *, Atom)>(x.x11, "XGetSelectionOwner");
    // With False the atom is created if it doesn't exist yet. The owner prints as a decimal window
    // id, and 0 means no owner.
    printf("%lu\n", getOwner(x.display, x.internAtom(x.display, selection, False)));
    return 0;
}

} // namespace

// Each command needs its exact argument count. A wrong count or an unknown command exits with 2,
// which keeps usage errors apart from failures, which exit with 1.
int main(int argc, char **argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "shot")
        return shot(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "close")
        return closeWindow(argv[2]);
    if (argc == 2 && QByteArray(argv[1]) == "root-cursor")
        return rootCursor();
    if (argc == 2 && QByteArray(argv[1]) == "cursor")
        return shownCursor();
    if (argc == 3 && QByteArray(argv[1]) == "owner")
        return selectionOwner(argv[2]);
    fprintf(stderr, "usage: tw_x11_tool shot FILE.png | close WINDOW_ID | root-cursor | cursor | owner SELECTION\n");
    return 2;
}
