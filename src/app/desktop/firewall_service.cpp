/*
 * Answers that no firewall rules are needed, changing nothing.
 */
#include "desktop/firewall_service.h"

namespace tw {

QCoro::Task<FirewallResult> FirewallService::ensureRules() { co_return FirewallResult::notNeeded; }

} // namespace tw
