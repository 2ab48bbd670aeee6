#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The decisions of the host's window and tray, as pure functions of what they read, so each is tested as a
// table and the widgets only draw the results.
namespace dunmere::HostPage {

// The rail's places, in order.
enum class Spot { home, iphones, settings, activity };
inline constexpr std::array allSpots{Spot::home, Spot::iphones, Spot::settings, Spot::activity};
// The raw value ("home", "iphones", …), the title and the symbol of a spot.
std::string_view name(Spot spot);
std::string_view title(Spot spot);
std::string_view symbol(Spot spot);

// The shared colours of the window's sections.
enum class Colour { ok, accent, awake, problem, idle };

struct Chip {
    std::string icon;
    std::string title;
    bool on = false;
    Colour colour = Colour::ok;
    friend bool operator==(const Chip&, const Chip&) = default;
};

// What the page's decisions read of the host and the window.
struct Facts {
    bool screenOK = false;
    bool axOK = false;
    bool listening = false;
    bool authorized = false;
    bool hasTrusted = false;
    bool hasFileOffer = false;
    bool hasApproval = false;
    bool hasInvite = false;
    bool hasHistory = false;
    bool remoteEnabled = false;
    bool relayEnabled = false;
    bool keepAwake = false;
    bool stayAvailable = false;
    std::string query;
};

enum class Section {
    statusCard,
    statusChips,
    fileOffer,
    approval,
    pairingCode,
    onboarding,
    files,
    iphones,
    settings,
    activity,
    footer,
};

std::string greetingForHour(int hour);
// Screen and control granted, and at least one paired device.
bool ready(const Facts& facts);
// The five chips, in order.
std::vector<Chip> statusChips(const Facts& facts);
// The query trimmed of spaces and tabs (not line breaks); results replace the sections while it is not empty.
bool showsResults(const Facts& facts);
// The sections below the header and the search field, in order; none while results show.
std::vector<Section> sections(const Facts& facts);
// "Remove <name>?", or "Remove this iPhone?" with no device.
std::string removeTitle(const std::optional<std::string>& name);

// The tray's menu: its first line, and whether "End session" follows.
struct TrayMenu {
    std::string line;
    bool endSession = false;
    friend bool operator==(const TrayMenu&, const TrayMenu&) = default;
};
TrayMenu trayMenu(bool authorized, const std::optional<std::string>& peerName, bool controlling, bool streaming);
std::string_view traySymbol(bool authorized, bool controlling, bool streaming);

}  // namespace dunmere::HostPage
