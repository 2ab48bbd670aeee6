#include "Dunmere/ui/SettingsSearch.h"

#include "Kelderin/base/Unicode.h"

namespace dunmere::SettingsSearch {

namespace {

std::string onOff(bool on) { return on ? "On" : "Off"; }
std::string allowed(bool ok) { return ok ? "Allowed" : "Needed"; }

}  // namespace

std::vector<Item> searchCatalogue(const State& state) {
    std::vector<Item> items{
        {"Pair a new iPhone", "Show a code to scan with Ostrel", "qrcode", Action::pair},
        {"Let someone help me", "A one-time code: the helper is removed when they disconnect", "person.2",
         Action::letSomeoneHelp},
        {"Away from home", onOff(state.remoteEnabled), "globe", Action::toggleRemote},
        {"Pontreve", onOff(state.relayEnabled), "lock.icloud", Action::toggleRelay},
        {"Keep this Mac awake", onOff(state.keepAwake), "cup.and.saucer", Action::toggleKeepAwake},
        {"Screen Recording permission", allowed(state.screenOK), "rectangle.dashed.badge.record", Action::askScreen},
        {"Accessibility permission", allowed(state.axOK), "hand.tap", Action::askAccessibility},
        {"Control another Mac", "Open another Mac's screen in a window", "macwindow.on.rectangle",
         Action::openViewer},
        {"Advanced: router, addresses, activity log", "For people who set up their own router", "gearshape.2",
         Action::showAdvanced},
        {"How Ostrel works", "Help page", "questionmark.circle", Action::openHelp},
        {"Privacy", "What Ostrel stores and sends", "hand.raised", Action::openPrivacy},
        {"Send feedback", "Email the Ostrel team", "envelope", Action::sendFeedback},
    };
    if (state.authorized) {
        const std::string peer = state.peerName.value_or("");
        items.push_back({"Send a file to iPhone", peer, "arrow.up.doc", Action::sendFile});
        items.push_back({"End session", peer, "xmark.circle", Action::endSession});
    }
    for (std::size_t i = 0; i < state.deviceNames.size(); ++i) {
        items.push_back({state.deviceNames[i], "Paired iPhone \u00b7 click to remove", "iphone", Action::removeDevice, i});
    }
    return items;
}

std::vector<Item> searchResults(const State& state, std::string_view query) {
    // Lower-cased, then trimmed with the same white space as the page's choice between results and sections,
    // so a query that shows results never matches everything.
    const std::string lowered = kelderin::Unicode::lowercased(query);
    const std::string_view q = kelderin::Unicode::trimWhitespace(lowered);
    std::vector<Item> kept;
    for (Item& item : searchCatalogue(state)) {
        if (kelderin::Unicode::lowercased(item.title).find(q) != std::string::npos ||
            kelderin::Unicode::lowercased(item.detail).find(q) != std::string::npos) {
            kept.push_back(std::move(item));
        }
    }
    return kept;
}

bool clearsQuery(Action action) {
    return action != Action::openHelp && action != Action::openPrivacy && action != Action::sendFeedback;
}

bool canAct(const State& state, Action action) {
    switch (action) {
    case Action::openHelp: return state.hasHelp;
    case Action::openPrivacy: return state.hasPrivacy;
    case Action::sendFeedback: return state.hasFeedback;
    default: return true;
    }
}

std::string noMatchLine(std::string_view query) {
    return "Nothing matches \u201c" + std::string(query) + "\u201d.";
}

}  // namespace dunmere::SettingsSearch
