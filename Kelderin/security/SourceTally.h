#pragma once

#include "Kelderin/security/SourceLimiter.h"

#include <cmath>
#include <cstddef>
#include <list>
#include <map>

namespace kelderin {

// What each source of arrivals has cost lately: how many of its arrivals left without finishing their first
// frame, a count that halves every halfLife seconds. A source that keeps costing stays high, which an attacker
// cannot avoid; one that cost once, as a phone on a bad network may, fades and is forgotten after three
// half-lives. The sources remembered are bounded: at the bound the one charged longest ago is forgotten first.
// Not synchronised.
class SourceTally {
public:
    using Address = SourceLimiter::Address;

    static constexpr double defaultHalfLife = 20;
    static constexpr std::size_t defaultMaxSources = 4096;

    explicit SourceTally(double halfLife = defaultHalfLife, std::size_t maxSources = defaultMaxSources)
        : halfLife_(halfLife), maxSources_(maxSources) {}

    // One more arrival from `source` that cost the host and completed nothing.
    void charge(const Address& source, double now);
    // The source's decayed count at `now`; 0 for one never charged or forgotten.
    double tally(const Address& source, double now) const;
    // How long after its last charge a source whose count was then `count` is forgotten: three half-lives for a
    // single charge.
    double forgottenAfter(double count) const { return (forgetAfter + std::log2(count)) * halfLife_; }

    std::size_t sources() const { return entries_.size(); }

private:
    static constexpr double forgetAfter = 3;  // half-lives
    struct Entry {
        double count;
        double at;  // of the last charge, when count was exact
        std::list<Address>::iterator order;
    };
    double decayed(const Entry& entry, double now) const;

    double halfLife_;
    std::size_t maxSources_;
    std::list<Address> order_;  // least recently charged first
    std::map<Address, Entry> entries_;
};

}  // namespace kelderin
