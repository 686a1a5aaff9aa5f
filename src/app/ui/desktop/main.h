#pragma once

#include "ui/app_start.h"

#include <QString>
#include <functional>

namespace tw {

class Clock;
class DesktopSessionApi;
class TarnwickApp;
class TrayService;
class WindowManager;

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

// The desktop's root: builds the desktop session (the composition root of the
// desktop role: services, start-up, update check, capture on connect) and the
// application window starting at the server screen that draws it. The
// session belongs to the root and goes after the screen; its start-up runs
// once the event loop does, window or not.
TarnwickApp *createDesktopRoot();

// Runs the session's start-up from the event loop, after the first frame.
void startSessionSoon(DesktopSessionApi &session);

// The start sequence itself; returns the installed root.
TarnwickApp *runStartSequence(StartContext context);

// Delay between the tray's set-up and the first showing of the window.
inline constexpr int initialShowDelayMs = 2000;

} // namespace tw
