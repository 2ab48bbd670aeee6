#pragma once

#include <string>

// How the host's log shows times: in the user's locale and time zone, to the second.
namespace dunmere::LocalTime {

// The time of day alone ("11:32:07" or "11:32:07 AM").
std::string timeOfDay(double unixSeconds);
// The short date and the time of day ("16/12/2026 11:32:07").
std::string dateAndTime(double unixSeconds);

}  // namespace dunmere::LocalTime
