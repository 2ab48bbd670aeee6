#include "Kelderin/security/SourceLimiter.h"

#include <algorithm>

namespace kelderin {

SourceLimiter::Address SourceLimiter::source(const Address& address, Prefix prefix) {
    const bool mappedIPv4 = std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                            address[10] == 0xff && address[11] == 0xff;
    // The mapping's own 96 bits stay, so a mapped source never equals an IPv6 one.
    const int bits = mappedIPv4 ? 96 + std::clamp(prefix.ipv4, 0, 32) : std::clamp(prefix.ipv6, 0, 128);
    Address kept{};
    const int whole = bits / 8;
    std::copy(address.begin(), address.begin() + whole, kept.begin());
    if (const int rest = bits % 8) kept[whole] = std::uint8_t(address[whole] & (0xff00 >> rest));
    return kept;
}

bool SourceLimiter::mayAllow(const Address& address, double now) const {
    const auto found = limiters_.find(source(address, prefix_));
    return found == limiters_.end() || found->second.limiter.used(now) < limit_;
}

bool SourceLimiter::makeRoom(double now) {
    std::erase_if(limiters_, [&](const auto& item) { return item.second.limiter.used(now) == 0; });
    if (limiters_.size() < maxSources_) return true;
    // The least used source still under its limit, of those the one allowed longest ago.
    auto victim = limiters_.end();
    int fewest = 0;
    for (auto it = limiters_.begin(); it != limiters_.end(); ++it) {
        const int used = it->second.limiter.used(now);
        if (used >= limit_) continue;
        if (victim == limiters_.end() || used < fewest ||
            (used == fewest && it->second.lastAllowed < victim->second.lastAllowed)) {
            victim = it;
            fewest = used;
        }
    }
    // Every source remembered has spent its allowance within the window. A newcomer waits until one of them
    // ages out: to get here a flood has had limit × maxSources attempts allowed within one window, and
    // forgetting any of its sources would only give that source a fresh allowance.
    if (victim == limiters_.end()) return false;
    limiters_.erase(victim);
    return true;
}

bool SourceLimiter::allow(const Address& address, double now) {
    const Address key = source(address, prefix_);
    auto found = limiters_.find(key);
    if (found == limiters_.end()) {
        if (limiters_.size() >= maxSources_ && !makeRoom(now)) return false;
        found = limiters_.emplace(key, Entry{RateLimiter(limit_, window_), now}).first;
    }
    // Only an allowed attempt counts as use: a refused one neither refreshes the source nor keeps it.
    if (!found->second.limiter.allow(now)) return false;
    found->second.lastAllowed = now;
    return true;
}

}  // namespace kelderin
