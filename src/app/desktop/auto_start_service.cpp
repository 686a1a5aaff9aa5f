/*
 * Turns start at login on or off for the running application through an AutoStartBackend. Each
 * operation picks a backend: the one passed in, otherwise one installed with setBackend, otherwise
 * the platform's. It then calls setup with the application's name and path, and asks isRegistered
 * before deciding whether to register or unregister. Results come back as strings, where an empty
 * string means success.
 */
#include "desktop/auto_start_service.h"

#include "core/product.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <memory>

namespace tw {

// --- service -----------------------------------------------------------------

namespace {
// Not owned. Null means backend() falls through to the platform's.
AutoStartBackend *g_backend = nullptr;
} // namespace

AutoStartBackend *AutoStartService::backend() { return g_backend ? g_backend : platformAutoStartBackend(); }
void AutoStartService::setBackend(AutoStartBackend *backend) { g_backend = backend; }

QString AutoStartService::appName()
{
    const QString name = QCoreApplication::applicationName();
    // Falls back to the product name when no application name has been set.
    return name.isEmpty() ? product::name : name;
}

QString AutoStartService::appPath()
{
    const QString path = QCoreApplication::applicationFilePath();
    // canonicalFilePath resolves links and is empty when the file cannot be resolved; the raw path
    // is kept then.
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
}

AutoStartBackend *AutoStartService::setupLaunchAtStartup(AutoStartBackend *b)
{
    AutoStartBackend *target = b ? b : backend();
    target->setup(appName(), appPath());
    return target;
}

QCoro::Task<bool> AutoStartService::isEnabled(AutoStartBackend *b)
{
    AutoStartBackend *target = setupLaunchAtStartup(b);
    // No error string is asked for, so a failed read only shows through the bool the backend
    // returns.
    co_return target->isRegistered(nullptr);
}

QCoro::Task<QString> AutoStartService::enable(AutoStartBackend *b)
{
    AutoStartBackend *target = setupLaunchAtStartup(b);
    QString error;
    const bool registered = target->isRegistered(&error);
    // A failed read stops enable before any write, instead of being taken as "not registered".
    if (!error.isEmpty())
        co_return error;
    if (registered)
        co_return QString();
    co_return target->registerApp();
}

QCoro::Task<QString> AutoStartService::disable(AutoStartBackend *b)
{
    AutoStartBackend *target = setupLaunchAtStartup(b);
    QString error;
    const bool registered = target->isRegistered(&error);
    // An entry we cannot read is still removed.
    if (!registered && error.isEmpty())
        co_return QString();
    co_return target->unregisterApp();
}

} // namespace tw
