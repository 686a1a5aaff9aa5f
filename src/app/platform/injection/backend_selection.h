#pragma once

#include "platform/injection/input_injector.h"

#include <QString>
#include <functional>
#include <memory>

namespace tw {

class Clock;

enum class InjectionBackend { quartz, xtest, portal };

// Which backend a Linux session needs. A Wayland session (by its session
// type) takes the portal even with XWayland running: XTest would reach the
// X11 windows only. WAYLAND_DISPLAY alone (a nested or partial setup) takes
// the portal only when no X display can be used.
InjectionBackend chooseLinuxBackend(const QString &sessionType, const QString &waylandDisplay,
                                    const std::function<bool()> &xDisplayUsable);

// The injector for the platform this process runs on: Quartz on macOS, the
// RemoteDesktop portal on Wayland, XTest elsewhere (it fails to open without
// an X display). Nothing is opened yet.
std::unique_ptr<InputInjector> createPlatformInjector(Clock *clock = nullptr);

} // namespace tw
