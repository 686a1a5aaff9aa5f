#pragma once

#include "services/injection/input_injector.h"

#include <memory>

namespace tw {

class Clock;

// The injector for the platform this process runs on: Quartz on macOS, XTest
// elsewhere (it fails to open without an X display). Nothing is opened yet.
std::unique_ptr<InputInjector> createPlatformInjector(Clock *clock = nullptr);

} // namespace tw
