#include "Dunmere/ui/CardText.h"

#include "Kelderin/base/RawValue.h"
#include "Kelderin/base/Unicode.h"
#include "Kelderin/channels/TransferProgress.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace dunmere::HostPage {

namespace Unicode = kelderin::Unicode;

std::int64_t countdownSeconds(double remaining) {
    if (!(remaining >= 1.0)) return 0;  // below one second, past the expiry, or not a number
    return static_cast<std::int64_t>(std::trunc(remaining));
}

std::string inviteCountdown(double remaining) {
    const std::int64_t seconds = countdownSeconds(remaining);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return "Expires in " + std::string(clock) + " \u00B7 works once";
}

std::string inviteHeadline(bool guestPairing) {
    return guestPairing ? "Let someone help: they scan this, or paste the link" : "Scan with Ostrel on your iPhone";
}

std::string shownName(std::string_view fromPhone) { return Unicode::stripControlCharacters(fromPhone); }

std::string fileOfferHeadline(const std::optional<std::string>& peerName) {
    return (peerName ? shownName(*peerName) : std::string("Your iPhone")) + " wants to send you a file";
}

std::string fileOfferDetail(std::string_view name, std::int64_t size) {
    return shownName(name) + " \u00B7 " + kelderin::byteCountText(size);
}

std::string approvalHeadline(std::string_view deviceName) {
    return "\u201C" + shownName(deviceName) + "\u201D wants to control this Mac";
}

StatusLine statusLine(const StatusFacts& facts) {
    if (facts.authorized && facts.peerName) {
        const std::string name = shownName(*facts.peerName);
        if (facts.controlling) return {"hand.tap.fill", StatusColour::red, name + " is controlling this Mac", ""};
        if (facts.streaming) return {"record.circle.fill", StatusColour::red, name + " is viewing your screen", ""};
        return {"checkmark.circle.fill", StatusColour::green, name + " is connected", ""};
    }
    if (facts.screenOK && facts.axOK) {
        if (facts.hasTrusted) {
            return {"checkmark.circle.fill", StatusColour::green, "Ready", "Open Ostrel on your iPhone and tap Connect."};
        }
        return {"iphone.badge.plus", StatusColour::blue, "Pair your iPhone", "One last step."};
    }
    return {"exclamationmark.circle.fill", StatusColour::orange, "Almost ready", "Finish the steps below."};
}

bool offersEnd(kelderin::ConnectionState state) { return state == kelderin::ConnectionState::connected; }

std::string routeLabel(HostApi::Route route) {
    return "Connected through " + std::string(kelderin::rawValue(route));
}

std::string_view routeSymbol(HostApi::Route route) {
    switch (route) {
    case HostApi::Route::wifi: return "wifi";
    case HostApi::Route::direct: return "globe";
    case HostApi::Route::relay: return "lock.icloud";
    }
    return "";
}

std::string routeHeadline(const std::optional<std::string>& peerName) {
    return "How " + (peerName ? shownName(*peerName) : std::string("your iPhone")) + " connects";
}

std::string_view routeExplanation(HostApi::Route route) {
    switch (route) {
    case HostApi::Route::wifi:
        return "Your iPhone is on the same Wi-Fi as this Mac, so they talk directly. Nothing leaves your home "
               "network.";
    case HostApi::Route::direct: return "Your iPhone reached this Mac directly over the internet.";
    case HostApi::Route::relay:
        return "Your iPhone is away from home, so the connection goes through Harvelin's Pontreve. It passes along "
               "locked data it can't open, and keeps no record.";
    }
    return "";
}

ActivityKind activityKind(std::string_view line) {
    static constexpr std::array<std::string_view, 5> problems{"fail", "error", "denied", "refused", "lost"};
    static constexpr std::array<std::string_view, 4> successes{"connected", "paired", "allowed", "saved"};
    const std::string lower = Unicode::lowercased(line);
    const auto contains = [&](const auto& words) {
        for (std::string_view word : words) {
            if (lower.find(word) != std::string::npos) return true;
        }
        return false;
    };
    if (contains(problems)) return ActivityKind::problem;
    if (contains(successes)) return ActivityKind::success;
    return ActivityKind::information;
}

std::string_view activitySymbol(ActivityKind kind) {
    switch (kind) {
    case ActivityKind::problem: return "exclamationmark.triangle.fill";
    case ActivityKind::success: return "checkmark.circle.fill";
    case ActivityKind::information: return "info.circle.fill";
    }
    return "";
}

Colour activityColour(ActivityKind kind) {
    switch (kind) {
    case ActivityKind::problem: return Colour::problem;
    case ActivityKind::success: return Colour::ok;
    case ActivityKind::information: return Colour::accent;
    }
    return Colour::accent;
}

std::vector<std::string> activityLines(const std::vector<std::string>& log) {
    constexpr std::size_t shown = 5;
    const auto first = log.size() > shown ? log.end() - shown : log.begin();
    return {first, log.end()};
}

}  // namespace dunmere::HostPage
