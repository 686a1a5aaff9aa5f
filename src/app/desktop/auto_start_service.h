#pragma once

#include "platform/autostart.h"

#include <QString>
#include <qcoro/qcorotask.h>

namespace tw {

// Start at login for the running application. Each operation first sets the
// backend up with the application's name and resolved executable path.
class AutoStartService {
public:
    // The platform's backend unless a test installed another (not owned).
    static AutoStartBackend *backend();
    static void setBackend(AutoStartBackend *backend);

    // Any failure answers false.
    static QCoro::Task<bool> isEnabled(AutoStartBackend *backend = nullptr);
    // Registers; does nothing when already registered. "" or the error.
    static QCoro::Task<QString> enable(AutoStartBackend *backend = nullptr);
    // Unregisters; does nothing when not registered. "" or the error.
    static QCoro::Task<QString> disable(AutoStartBackend *backend = nullptr);

    static QString appName();
    static QString appPath();

private:
    static AutoStartBackend *setupLaunchAtStartup(AutoStartBackend *backend);
};

} // namespace tw
