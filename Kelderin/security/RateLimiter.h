#pragma once

#include <vector>

namespace kelderin {

// Allows at most `limit` events in any sliding window of `window` seconds. Refused events are not
// counted, so a flood cannot keep the limiter shut once it stops. Not synchronised.
class RateLimiter {
public:
    RateLimiter(int limit, double window) : limit_(limit), window_(window) {}

    // Forgets events at least `window` seconds old, then allows and records this one while fewer than
    // `limit` remain. An event stamped in the future (a clock set back) counts until it has aged past the
    // window.
    bool allow(double now);

    // The allowed events younger than the window at `now`: the limiter is shut while this is at the limit.
    int used(double now) const;

    int limit() const { return limit_; }
    double window() const { return window_; }
    // The allowed events still remembered, oldest first; never more than `limit`.
    const std::vector<double>& events() const { return events_; }

private:
    int limit_;
    double window_;
    std::vector<double> events_;
};

}  // namespace kelderin
