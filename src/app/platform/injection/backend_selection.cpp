#include "platform/injection/backend_selection.h"

#include "platform/injection/portal_injector.h"
#include "platform/injection/quartz_injector.h"
#include "platform/injection/symbol_loader.h"
#include "platform/injection/xtest_injector.h"

namespace tw {

InjectionBackend chooseLinuxBackend(const QString &sessionType, const QString &waylandDisplay,
                                    const std::function<bool()> &xDisplayUsable)
{
    if (sessionType.compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0)
        return InjectionBackend::portal;
    if (!waylandDisplay.isEmpty() && !xDisplayUsable())
        return InjectionBackend::portal;
    return InjectionBackend::xtest;
}

std::unique_ptr<InputInjector> createPlatformInjector(Clock *clock)
{
#if defined(Q_OS_MACOS)
    Q_UNUSED(clock);
    return std::make_unique<QuartzInjector>(std::make_unique<DlSymbolLoader>());
#else
    const InjectionBackend backend = chooseLinuxBackend(
        qEnvironmentVariable("XDG_SESSION_TYPE"), qEnvironmentVariable("WAYLAND_DISPLAY"), [clock] {
            // A trial connection, closed again at once.
            XTestInjector probe(std::make_unique<DlSymbolLoader>(), clock);
            return probe.open(nullptr);
        });
    if (backend == InjectionBackend::portal)
        return std::make_unique<PortalInjector>();
    return std::make_unique<XTestInjector>(std::make_unique<DlSymbolLoader>(), clock);
#endif
}

} // namespace tw
