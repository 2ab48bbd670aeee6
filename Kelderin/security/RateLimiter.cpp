#include "Kelderin/security/RateLimiter.h"

#include <algorithm>

namespace kelderin {

bool RateLimiter::allow(double now) {
    std::erase_if(events_, [&](double event) { return now - event >= window_; });
    if (static_cast<int>(events_.size()) >= limit_) return false;
    events_.push_back(now);
    return true;
}

int RateLimiter::used(double now) const {
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](double event) { return now - event < window_; }));
}

}  // namespace kelderin
