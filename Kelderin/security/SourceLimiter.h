#pragma once

#include "Kelderin/security/RateLimiter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace kelderin {

// A RateLimiter for each source of arrivals, so that one address flooding the port spends its own allowance
// and not everyone's. An IPv4 address is one source; an IPv6 address counts with its whole /64, which one
// subscriber usually holds. The sources remembered are bounded: when a new one would pass the bound, the one
// heard from longest ago is forgotten. Not synchronised.
class SourceLimiter {
public:
    // An address in its IPv6 form, an IPv4 one mapped as ::ffff:a.b.c.d.
    using Address = std::array<std::uint8_t, 16>;

    static constexpr std::size_t defaultMaxSources = 4096;

    SourceLimiter(int limit, double window, std::size_t maxSources = defaultMaxSources)
        : limit_(limit), window_(window), maxSources_(maxSources) {}

    // The source an address counts under: itself for a mapped IPv4 address, its /64 otherwise.
    static Address source(const Address& address);

    // RateLimiter::allow for the address's source.
    bool allow(const Address& address, double now);

    std::size_t sources() const { return limiters_.size(); }

private:
    struct Entry {
        RateLimiter limiter;
        double lastSeen;
    };

    int limit_;
    double window_;
    std::size_t maxSources_;
    std::map<Address, Entry> limiters_;
};

}  // namespace kelderin
