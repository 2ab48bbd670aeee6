#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The search field's catalogue of actions and its filter, as pure functions of the state they show. The
// window turns an item's action into the call; nothing here is cached, so every detail follows the state.
namespace dunmere::SettingsSearch {

struct State {
    bool screenOK = false;
    bool axOK = false;
    bool remoteEnabled = false;
    bool relayEnabled = false;
    bool keepAwake = false;
    bool authorized = false;
    std::optional<std::string> peerName;
    std::vector<std::string> deviceNames;  // the paired devices, in the trust store's order
    // Whether this build has the help page, the privacy page and the feedback address.
    bool hasHelp = false;
    bool hasPrivacy = false;
    bool hasFeedback = false;
};

enum class Action {
    pair,
    letSomeoneHelp,
    toggleRemote,
    toggleRelay,
    toggleKeepAwake,
    askScreen,
    askAccessibility,
    openViewer,
    showAdvanced,
    openHelp,
    openPrivacy,
    sendFeedback,
    sendFile,
    endSession,
    removeDevice,
};

struct Item {
    std::string title;
    std::string detail;  // may be empty
    std::string icon;
    Action action = Action::pair;
    std::size_t device = 0;  // for removeDevice: the index into State::deviceNames
    friend bool operator==(const Item&, const Item&) = default;
};

// Every action, in order: the always-present fifteen less the two that need a session, then one per device.
std::vector<Item> searchCatalogue(const State& state);
// The items whose lower-cased title or detail contains the query, lower-cased and trimmed of spaces and tabs
// (not line breaks), in catalogue order.
std::vector<Item> searchResults(const State& state, std::string_view query);
// The web and mail items leave the results on screen; every other item clears the query first.
bool clearsQuery(Action action);
// Whether choosing the item can do anything: a page or an address the build lacks cannot be opened.
bool canAct(const State& state, Action action);
// "Nothing matches “<query as typed>”."
std::string noMatchLine(std::string_view query);

}  // namespace dunmere::SettingsSearch
