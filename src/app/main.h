#pragma once

#include <QString>
#include <functional>

namespace tw {

class Clock;
class TarnwickApp;
class TrayService;
class WindowManager;

// Before the QApplication exists: when Qt would use X11 and no X display can
// be reached (DISPLAY unset, or naming a display that does not answer), says
// so on stderr and switches to the offscreen platform, so the program serves
// its ports headless instead of aborting. Answers whether it switched.
bool runHeadlessWithoutDisplay(int argc, char **argv);

// The library's entry point for the desktop role: runs the start sequence
// once and returns after the root is installed. Needs a QApplication.
void main();

// What the start sequence works on; the process-wide ones by default.
struct StartContext {
    WindowManager *windowManager = nullptr;
    TrayService *tray = nullptr;
    Clock *clock = nullptr;
    QString windowIcon = QStringLiteral(":/assets/images/TW_LOGO.png");
    // Builds the root; a desktop TarnwickApp by default.
    std::function<TarnwickApp *()> createRoot;
};

// The start sequence itself; returns the installed root.
TarnwickApp *runStartSequence(StartContext context);

// Delay between the tray's set-up and the first showing of the window.
inline constexpr int initialShowDelayMs = 2000;

// Makes sure the embedded artwork is registered (a static build may drop it).
void initResources();

} // namespace tw
