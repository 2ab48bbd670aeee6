#include "Dunmere/ui/HostPage.h"

#include "Kelderin/base/Unicode.h"

namespace dunmere::HostPage {

std::string_view name(Spot spot) {
    switch (spot) {
    case Spot::home: return "home";
    case Spot::iphones: return "iphones";
    case Spot::settings: return "settings";
    case Spot::activity: return "activity";
    }
    return "";
}

std::string_view title(Spot spot) {
    switch (spot) {
    case Spot::home: return "Home";
    case Spot::iphones: return "Your iPhones";
    case Spot::settings: return "Settings";
    case Spot::activity: return "Activity";
    }
    return "";
}

std::string_view symbol(Spot spot) {
    switch (spot) {
    case Spot::home: return "house.fill";
    case Spot::iphones: return "iphone";
    case Spot::settings: return "gearshape";
    case Spot::activity: return "list.bullet.rectangle";
    }
    return "";
}

std::string greetingForHour(int hour) {
    if (hour < 12) return "Good morning";
    if (hour < 18) return "Good afternoon";
    return "Good evening";
}

bool ready(const Facts& facts) { return facts.screenOK && facts.axOK && facts.hasTrusted; }

std::vector<Chip> statusChips(const Facts& facts) {
    return {
        {"rectangle.dashed.badge.record", "Screen", facts.screenOK, Colour::ok},
        {"hand.tap", "Control", facts.axOK, Colour::ok},
        {"globe", "Away", facts.remoteEnabled, Colour::accent},
        {"lock.icloud", "Pontreve", facts.remoteEnabled && facts.relayEnabled, Colour::accent},
        {"cup.and.saucer", "Awake", facts.keepAwake || facts.stayAvailable, Colour::awake},
    };
}

bool showsResults(const Facts& facts) { return !kelderin::Unicode::trimWhitespace(facts.query).empty(); }

std::vector<Section> sections(const Facts& facts) {
    if (showsResults(facts)) return {};
    std::vector<Section> shown{Section::statusCard, Section::statusChips};
    if (facts.hasFileOffer) shown.push_back(Section::fileOffer);
    // A pending approval hides the pairing code.
    if (facts.hasApproval) {
        shown.push_back(Section::approval);
    } else if (facts.hasInvite) {
        shown.push_back(Section::pairingCode);
    }
    if (!ready(facts)) shown.push_back(Section::onboarding);
    if (facts.authorized || facts.hasHistory) shown.push_back(Section::files);
    if (facts.hasTrusted) shown.push_back(Section::iphones);
    shown.insert(shown.end(), {Section::settings, Section::activity, Section::footer});
    return shown;
}

std::string removeTitle(const std::optional<std::string>& name) {
    return "Remove " + name.value_or("this iPhone") + "?";
}

TrayMenu trayMenu(bool authorized, const std::optional<std::string>& peerName, bool controlling, bool streaming) {
    if (!authorized || !peerName) return {"No active session", false};
    if (controlling) return {*peerName + " is controlling this Mac", true};
    if (streaming) return {*peerName + " is viewing your screen", true};
    return {*peerName + " is connected", true};
}

std::string_view traySymbol(bool authorized, bool controlling, bool streaming) {
    if (!authorized) return "iphone";
    if (controlling) return "hand.tap.fill";
    if (streaming) return "record.circle.fill";
    return "iphone.radiowaves.left.and.right";
}

}  // namespace dunmere::HostPage
