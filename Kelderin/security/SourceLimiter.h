#pragma once

#include "Kelderin/security/RateLimiter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace kelderin {

// How many leading bits of an address make its source.
struct SourcePrefix {
    int ipv4 = 32;
    int ipv6 = 64;
};

// A RateLimiter for each source of arrivals, so that one address flooding the port spends its own allowance
// and not everyone's. By default an IPv4 address is one source and an IPv6 address counts with its whole /64,
// which one subscriber usually holds; wider prefixes (a /24, a /48) make a limiter per network.
//
// The sources remembered are bounded. A source that has spent its allowance is never forgotten while its
// attempts are still in the window: forgetting it would hand it a fresh allowance. At the bound the least used
// source goes first (a source only refused meanwhile has not been used more), and when every source remembered
// has spent its allowance, a new source is refused. Not synchronised.
class SourceLimiter {
public:
    // An address in its IPv6 form, an IPv4 one mapped as ::ffff:a.b.c.d.
    using Address = std::array<std::uint8_t, 16>;

    static constexpr std::size_t defaultMaxSources = 4096;

    using Prefix = SourcePrefix;

    SourceLimiter(int limit, double window, std::size_t maxSources = defaultMaxSources, Prefix prefix = {})
        : limit_(limit), window_(window), maxSources_(maxSources), prefix_(prefix) {}

    // The source an address counts under: its first `prefix` bits (of the IPv4 part for a mapped address).
    static Address source(const Address& address, Prefix prefix = {});

    // RateLimiter::allow for the address's source.
    bool allow(const Address& address, double now);
    // Whether allow would let a known source through now; an unknown one is taken as allowed. Records nothing.
    bool mayAllow(const Address& address, double now) const;

    std::size_t sources() const { return limiters_.size(); }

private:
    struct Entry {
        RateLimiter limiter;
        double lastAllowed;
    };
    // Makes room for one more source; false when every source remembered is at its limit.
    bool makeRoom(double now);

    int limit_;
    double window_;
    std::size_t maxSources_;
    Prefix prefix_;
    std::map<Address, Entry> limiters_;
};

}  // namespace kelderin
