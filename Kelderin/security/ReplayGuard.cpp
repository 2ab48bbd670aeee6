#include "Kelderin/security/ReplayGuard.h"

namespace kelderin {

bool ReplayGuard::admit(ByteView nonce, double now) {
    std::lock_guard guard(lock_);
    // Entries dated in the future stay; only those 180 seconds old or more go.
    std::erase_if(seen_, [now](const auto& entry) { return now - entry.second >= window; });
    std::string key = toString(nonce);
    if (seen_.contains(key) || static_cast<int>(seen_.size()) >= limit_) return false;
    seen_.emplace(std::move(key), now);
    return true;
}

}  // namespace kelderin
