#pragma once

#include <optional>
#include <string>
#include <string_view>

// The decisions of the setup card and the permission loop, as pure functions of what they read.
//
// On Linux the two "permissions" are facts of the desktop session, not grants a user switches on: the screen can
// be seen when the session is X11 with shared memory, and driven when the X server offers XTest. There is no
// settings pane to open and no prompt to wait for, so a missing step says what the session lacks instead.
namespace dunmere::OnboardingRules {

enum class Permission { screen, accessibility };

std::string_view name(Permission permission);  // "screen", "accessibility"
// "Let your iPhone see this screen", "Let your iPhone control this Mac".
std::string_view stepTitle(Permission permission);

// What a step shows on its right while it is missing: why, in place of a button that would open nothing.
// wayland: the session is a Wayland one (then nothing works through X11, whatever the step).
std::string_view missingReason(Permission permission, bool wayland);
// The line under the steps: the store hint once both permissions hold and nothing is paired; none when all
// is done; else the missing permission's hint (the screen's first).
std::optional<std::string_view> hint(bool screenOK, bool axOK, bool paired, bool wayland);
// The hint while a permission is missing: an X server without XTEST cannot be driven whatever the session, so
// that case says so; otherwise the one way to get both is an X11 session.
std::string_view missingHint(Permission permission, bool wayland);

// The pairing step's right-hand part: "Done", the "Show code" button, or nothing (a code or an approval is
// already on the page).
enum class PairTrailing { done, showCode, nothing };
PairTrailing pairTrailing(bool paired, bool hasInvite, bool hasApproval);

// After the two checks were read again: `opening` is cleared only when its own permission now holds.
std::optional<Permission> refreshedOpening(std::optional<Permission> opening, bool screenOK, bool axOK);
// Whether the one-time step runs: not yet done for this program's path, and something is missing. The place
// of the program is not consulted: Linux ties no permission to it.
bool promptsOnce(bool askedHere, bool screenOK, bool axOK);
// Whether a pass of the loop starts a fresh copy: the user was sent for the screen, the screen still reads as
// missing, yet capture is in fact usable (the grant needs a new process to take effect).
bool relaunches(std::optional<Permission> opening, bool screenOK, bool screenUsable);

}  // namespace dunmere::OnboardingRules
