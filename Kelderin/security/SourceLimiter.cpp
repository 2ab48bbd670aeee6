#include "Kelderin/security/SourceLimiter.h"

#include <algorithm>

namespace kelderin {

SourceLimiter::Address SourceLimiter::source(const Address& address) {
    const bool mappedIPv4 = std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                            address[10] == 0xff && address[11] == 0xff;
    if (mappedIPv4) return address;
    Address prefix{};
    std::copy(address.begin(), address.begin() + 8, prefix.begin());
    return prefix;
}

bool SourceLimiter::allow(const Address& address, double now) {
    const Address key = source(address);
    auto found = limiters_.find(key);
    if (found == limiters_.end()) {
        // Sources whose every attempt has aged out are forgotten first; then, at the bound, the stalest one.
        std::erase_if(limiters_, [&](const auto& item) { return now - item.second.lastSeen >= window_; });
        if (limiters_.size() >= maxSources_) {
            limiters_.erase(std::min_element(limiters_.begin(), limiters_.end(), [](const auto& a, const auto& b) {
                return a.second.lastSeen < b.second.lastSeen;
            }));
        }
        found = limiters_.emplace(key, Entry{RateLimiter(limit_, window_), now}).first;
    }
    found->second.lastSeen = now;
    return found->second.limiter.allow(now);
}

}  // namespace kelderin
