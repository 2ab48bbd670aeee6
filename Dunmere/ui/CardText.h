#pragma once

#include "Dunmere/HostApi.h"
#include "Dunmere/ui/HostPage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the home page's cards say, as pure functions of what they read: the invite's countdown, the file offer
// and approval texts, the status line with its route explanation, and the activity lines with their kinds.
namespace dunmere::HostPage {

// Whole seconds left of `remaining`, truncated toward zero; 0 below one second, and after the expiry.
std::int64_t countdownSeconds(double remaining);
// "Expires in M:SS · works once".
std::string inviteCountdown(double remaining);
std::string inviteHeadline(bool guestPairing);

// A name or text from the phone as it may be shown: without control and format characters, so that a
// right-to-left override or an invisible joiner cannot make it read as something else.
std::string shownName(std::string_view fromPhone);

// "<name> wants to send you a file", "Your iPhone" standing in for a missing name.
std::string fileOfferHeadline(const std::optional<std::string>& peerName);
// "<file name> · <size as a file manager shows it>".
std::string fileOfferDetail(std::string_view name, std::int64_t size);
std::string approvalHeadline(std::string_view deviceName);

enum class StatusColour { red, green, blue, orange };

struct StatusLine {
    std::string symbol;
    StatusColour colour = StatusColour::orange;
    std::string title;
    std::string subtitle;
    friend bool operator==(const StatusLine&, const StatusLine&) = default;
};

struct StatusFacts {
    bool authorized = false;
    std::optional<std::string> peerName;
    bool controlling = false;
    bool streaming = false;
    bool screenOK = false;
    bool axOK = false;
    bool hasTrusted = false;
};

// First match wins: an authorized, named phone; else both permissions (paired or not); else "Almost ready".
StatusLine statusLine(const StatusFacts& facts);
// "End" is offered while the link is up, a pairing in progress included.
bool offersEnd(kelderin::ConnectionState state);

std::string routeLabel(HostApi::Route route);  // "Connected through Home Wi-Fi"
std::string_view routeSymbol(HostApi::Route route);
std::string routeHeadline(const std::optional<std::string>& peerName);  // "How <name> connects"
std::string_view routeExplanation(HostApi::Route route);

enum class ActivityKind { problem, success, information };

// Problem words first, then success words, searched in the whole lower-cased line, inside longer words too.
ActivityKind activityKind(std::string_view line);
std::string_view activitySymbol(ActivityKind kind);
Colour activityColour(ActivityKind kind);
// The lines the Activity section shows: the last five of the log, oldest first.
std::vector<std::string> activityLines(const std::vector<std::string>& log);

}  // namespace dunmere::HostPage
