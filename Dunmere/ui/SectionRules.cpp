#include "Dunmere/ui/SectionRules.h"

#include <cmath>

namespace dunmere::SectionRules {

Caption deviceStatus(const kelderin::TrustedDevice& device, const std::optional<std::string>& peerID) {
    if (peerID && *peerID == device.id()) return {"Connected now", HostPage::Colour::ok};
    if (!device.linkKey) return {"Home Wi-Fi only \u00b7 pair again for away", HostPage::Colour::problem};
    return {"Paired", std::nullopt};
}

bool showsPairingButtons(bool hasInvite, bool hasApproval) { return !hasInvite && !hasApproval; }

const std::array<AccessRow, 4>& accessRows() {
    using P = kelderin::Permissions;
    static const std::array<AccessRow, 4> rows{{
        {P::screen, "See this screen", "Show the Mac's screen on the iPhone."},
        {P::control, "Control this Mac", "Click, type and scroll from the iPhone."},
        {P::files, "Send and receive files", "Files from the iPhone are saved after you allow each one."},
        {P::terminal, "Terminal", "Run commands on this Mac as you. Only turn on for your own iPhone."},
    }};
    return rows;
}

std::string accessHeadline(const std::string& deviceName) { return "What " + deviceName + " can do"; }

kelderin::Permissions withPermission(kelderin::Permissions effective, kelderin::Permissions bit, bool on) {
    if (on) effective.insert(bit);
    else effective.remove(bit);
    return effective;
}

const kelderin::TrustedDevice& current(const std::vector<kelderin::TrustedDevice>& trusted,
                                       const kelderin::TrustedDevice& fallback) {
    const std::string id = fallback.id();
    for (const auto& device : trusted) {
        if (device.id() == id) return device;
    }
    return fallback;
}

bool maySendFiles(bool authorized, kelderin::Permissions allowed) {
    return authorized && allowed.contains(kelderin::Permissions::files);
}

std::string historyTitle(std::size_t entries) { return "History (" + std::to_string(entries) + ")"; }

std::string preparingText(const std::string& name) { return "Getting " + name + " ready\u2026"; }

namespace {

std::string count(long n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

}  // namespace

std::string relativeDate(kelderin::Date date, kelderin::Date now) {
    const double delta = now.sinceReference - date.sinceReference;
    const bool past = delta >= 0;
    const double span = std::fabs(delta);
    const auto phrase = [past](const std::string& amount) { return past ? amount + " ago" : "in " + amount; };
    if (span < 60) return past ? "just now" : "in a moment";
    if (span < 3600) return phrase(count(static_cast<long>(span / 60), "minute"));
    if (span < 86400) return phrase(count(static_cast<long>(span / 3600), "hour"));
    const long days = static_cast<long>(span / 86400);
    if (days == 1) return past ? "yesterday" : "tomorrow";
    if (days < 7) return phrase(count(days, "day"));
    if (days < 30) {
        const long weeks = days / 7;
        if (weeks == 1) return past ? "last week" : "next week";
        return phrase(count(weeks, "week"));
    }
    if (days < 365) {
        const long months = days / 30;
        if (months == 1) return past ? "last month" : "next month";
        return phrase(count(months, "month"));
    }
    const long years = days / 365;
    if (years == 1) return past ? "last year" : "next year";
    return phrase(count(years, "year"));
}

std::vector<SettingsRow> settingsRows(bool remoteEnabled, std::optional<bool> wakeForNetwork, bool stayAvailable) {
    std::vector<SettingsRow> rows{SettingsRow::keepAwake, SettingsRow::stayAvailable, SettingsRow::remoteEnabled};
    if (wakeForNetwork == false && !stayAvailable) rows.push_back(SettingsRow::wakeHint);
    if (remoteEnabled) rows.push_back(SettingsRow::relayEnabled);
    return rows;
}

SwitchText switchText(SettingsRow row) {
    switch (row) {
    case SettingsRow::keepAwake:
        return {"Keep this Mac awake while connected", "So it doesn't sleep in the middle of a session."};
    case SettingsRow::stayAvailable:
        return {"Keep this Mac available",
                "Don't sleep while Ostrel Host is open, so your iPhone can always connect. The screen still turns "
                "off."};
    case SettingsRow::remoteEnabled:
        return {"Allow connecting when I'm away", "Your paired iPhone can reach this Mac from anywhere."};
    case SettingsRow::relayEnabled:
        return {"Use Pontreve when needed", "Works on any network with no router setup."};
    case SettingsRow::wakeHint: return {wakeHintText, ""};
    }
    return {};
}

std::string feedbackLink(std::string_view address) {
    if (address.empty()) return {};
    return "mailto:" + std::string(address) + "?subject=Ostrel%20beta%20feedback";
}

}  // namespace dunmere::SectionRules
