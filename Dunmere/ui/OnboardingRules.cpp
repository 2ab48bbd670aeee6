#include "Dunmere/ui/OnboardingRules.h"

namespace dunmere::OnboardingRules {

std::string_view name(Permission permission) {
    return permission == Permission::screen ? "screen" : "accessibility";
}

std::string_view stepTitle(Permission permission) {
    return permission == Permission::screen ? "Let your iPhone see this screen" : "Let your iPhone control this Mac";
}

std::string_view missingReason(Permission permission, bool wayland) {
    if (permission == Permission::accessibility && !wayland) return "Needs the XTEST extension";
    return "Needs an X11 session";
}

std::optional<std::string_view> hint(bool screenOK, bool axOK, bool paired, bool wayland) {
    if (screenOK && axOK) {
        if (paired) return std::nullopt;
        return "Get Ostrel on your iPhone from the App Store, then scan the code.";
    }
    return missingHint(screenOK ? Permission::accessibility : Permission::screen, wayland);
}

std::string_view missingHint(Permission permission, bool wayland) {
    if (permission == Permission::accessibility && !wayland) {
        return "This X server lacks the XTEST extension, which Ostrel Host needs to control the screen. Turn XTEST "
               "on in the X server's settings (Xorg has it on by default), then open Ostrel Host again.";
    }
    return "Ostrel Host sees and controls the screen through X11. Sign out, choose an X11 (Xorg) session at the "
           "login screen, then open Ostrel Host again.";
}

PairTrailing pairTrailing(bool paired, bool hasInvite, bool hasApproval) {
    if (paired) return PairTrailing::done;
    if (!hasInvite && !hasApproval) return PairTrailing::showCode;
    return PairTrailing::nothing;
}

std::optional<Permission> refreshedOpening(std::optional<Permission> opening, bool screenOK, bool axOK) {
    if (opening == Permission::screen && screenOK) return std::nullopt;
    if (opening == Permission::accessibility && axOK) return std::nullopt;
    return opening;
}

bool promptsOnce(bool askedHere, bool screenOK, bool axOK) { return !askedHere && !(screenOK && axOK); }

bool relaunches(std::optional<Permission> opening, bool screenOK, bool screenUsable) {
    return opening == Permission::screen && !screenOK && screenUsable;
}

}  // namespace dunmere::OnboardingRules
