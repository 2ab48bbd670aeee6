#pragma once

#include "Kelderin/security/RateLimiter.h"

#include <map>
#include <optional>
#include <string>

namespace dunmere {

// How many activity-log lines of one kind a peer's requests may cause: `perMinute` in any minute, then one line
// saying that more were left out, then none until the minute has let some go. The log, the journal and every
// later recap stay readable however fast a peer asks. Main thread only.
class LineBudget {
public:
    // As many as the taps one stream logs.
    static constexpr int perMinute = 8;
    static constexpr double window = 60.0;

    // The line to write for a `kind` line at `now` (monotonic seconds): the line itself, the one "more" line,
    // or none.
    std::optional<std::string> admit(const std::string& kind, const std::string& line, double now);

    // "… more <kind> lines this minute, not logged"
    static std::string moreText(const std::string& kind);

private:
    struct Kind {
        kelderin::RateLimiter limiter{perMinute, window};
        bool toldMore = false;
    };
    // Keyed by the host's own fixed kinds, so it stays small.
    std::map<std::string, Kind> kinds_;
};

}  // namespace dunmere
