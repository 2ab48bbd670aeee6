#include "Kelderin/security/RateLimiter.h"

namespace kelderin {

bool RateLimiter::allow(double now) {
    std::erase_if(events_, [&](double event) { return now - event >= window_; });
    if (static_cast<int>(events_.size()) >= limit_) return false;
    events_.push_back(now);
    return true;
}

}  // namespace kelderin
