#pragma once

#include "Kelderin/base/Bytes.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace kelderin {

// Remembers the nonces of accepted knocks for 180 seconds, twice the largest clock skew a knock may
// have, and holds at most `limit` of them. Shared by every connection of the host: thread-safe.
class ReplayGuard {
public:
    static constexpr double window = 180.0;

    explicit ReplayGuard(int limit) : limit_(limit) {}

    // True when the nonce is new and has been recorded at `now` (seconds since 1970). False for a nonce
    // seen within the window, and for any new nonce while the guard is full.
    bool admit(ByteView nonce, double now);

private:
    std::mutex lock_;
    // Nonce bytes to the time each was accepted.
    std::unordered_map<std::string, double> seen_;
    const int limit_;
};

}  // namespace kelderin
