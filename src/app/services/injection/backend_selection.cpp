#include "services/injection/backend_selection.h"

#include "services/injection/quartz_injector.h"
#include "services/injection/symbol_loader.h"
#include "services/injection/xtest_injector.h"

namespace tw {

std::unique_ptr<InputInjector> createPlatformInjector(Clock *clock)
{
#if defined(Q_OS_MACOS)
    Q_UNUSED(clock);
    return std::make_unique<QuartzInjector>(std::make_unique<DlSymbolLoader>());
#else
    return std::make_unique<XTestInjector>(std::make_unique<DlSymbolLoader>(), clock);
#endif
}

} // namespace tw
