// Test helper for a real X display:
//   tw_x11_tool shot FILE.png    saves the whole screen
//   tw_x11_tool close WINDOW_ID  asks the window to close, as a window
//                                manager's close button does (WM_DELETE_WINDOW)
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

#include <X11/Xlib.h>

namespace {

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
    if (!openDisplay || !internAtom || !sendEvent || !flush || !closeDisplay)
        return 1;
    Display *display = openDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const Window window = Window(strtoul(idText, nullptr, 0));
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = internAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(internAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status ok = sendEvent(display, window, False, NoEventMask, &event);
    flush(display);
    closeDisplay(display);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && QByteArray(argv[1]) == "shot")
        return shot(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "close")
        return closeWindow(argv[2]);
    fprintf(stderr, "usage: tw_x11_tool shot FILE.png | close WINDOW_ID\n");
    return 2;
}
