#pragma once

#include "Kelderin/base/Clock.h"

#include <compare>

namespace kelderin {

// A moment in time, kept as seconds since 2001-01-01 00:00:00 UTC: the form every record's JSON carries.
struct Date {
    double sinceReference = 0;

    static Date fromUnixSeconds(double seconds) { return {seconds - Clock::referenceDateOffset}; }
    static Date now(const Clock& clock) { return {clock.referenceNow()}; }
    double unixSeconds() const { return sinceReference + Clock::referenceDateOffset; }

    friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace kelderin
