#pragma once

#include "Platform/Defaults/Defaults.h"

#include <optional>
#include <string>
#include <string_view>

// Where the running program lives, and starting a fresh copy of it.
//
// appLocationWarning and permissionsAskedHere keep the rules of a desktop that ties permissions to a program's
// place. Linux ties none to it and has no Applications folder, translocation or quarantine, so the app does not
// apply the location warning to itself; the rules are here for the one-time step's memory and for packagers.
namespace dunmere::AppLocation {

// The defaults key that remembers the program path the one-time permission step last ran for.
inline constexpr std::string_view permissionsAskedAtKey = "permissionsAskedAt";
// The environment variable through which a relaunched copy learns the process id it must outlive.
inline constexpr const char* predecessorVariable = "OSTREL_RELAUNCHED_FROM";

inline constexpr std::string_view translocatedWarning =
    "macOS is running Ostrel Host from a temporary copy, so it forgets permissions each time it opens.";
inline constexpr std::string_view outsideWarning =
    "Ostrel Host isn't in Applications, so macOS may ask for permissions again each time it opens.";

// The warning for a program at `path` (cleaned of "." and ".." first): translocated when the path has an
// "AppTranslocation" folder, none under "/Applications/" or under "<home>/Applications/", else outside.
std::optional<std::string_view> appLocationWarning(std::string_view path, std::string_view home);
// Whether the stored "permissionsAskedAt" is exactly this path.
bool permissionsAskedHere(const platform::Defaults& defaults, std::string_view path);

// The running program's absolute path.
std::string runningProgram();
// Starts the running program again by its absolute path with the same arguments (no shell), telling the new
// copy to wait for this process to end, then asks the application to quit. Never fails: a copy that could not
// start is not reported, and this one quits all the same.
void relaunch();
// In a relaunched copy: waits, up to `timeoutMs`, for the process that started it to end, so the one-instance
// rule finds no one to hand over to. Returns at once in a copy started any other way. Clears the variable so
// programs started from here do not inherit it.
void waitForPredecessor(int timeoutMs = 10000);

}  // namespace dunmere::AppLocation
