#pragma once

#include <qcoro/qcorotask.h>

namespace tw {

enum class FirewallResult { notNeeded, rulesPresent, rulesAdded, failed };

// Makes sure the desktop's ports are let through. Only some systems need
// rules added by the application; here incoming connections are governed by
// the user's own firewall set-up, so the answer is always notNeeded.
class FirewallService {
public:
    static QCoro::Task<FirewallResult> ensureRules();
    // Whether the console shows its normal content under this result.
    static bool allowsNormalContent(FirewallResult result) { return result != FirewallResult::failed; }
};

} // namespace tw
