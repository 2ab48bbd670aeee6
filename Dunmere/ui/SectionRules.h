#pragma once

#include "Dunmere/ui/HostPage.h"
#include "Kelderin/base/Date.h"
#include "Kelderin/protocol/Permissions.h"
#include "Kelderin/security/TrustedDevice.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The decisions of the "Your iPhones", files and settings sections, as pure functions tested as tables; the
// widgets only draw what these answer.
namespace dunmere::SectionRules {

// A device's caption under its name, first match wins: the connected (or being admitted) phone, a device
// without a link key, any other paired device.
struct Caption {
    std::string text;
    std::optional<HostPage::Colour> colour;  // none: the secondary text colour
    friend bool operator==(const Caption&, const Caption&) = default;
};
Caption deviceStatus(const kelderin::TrustedDevice& device, const std::optional<std::string>& peerID);

// The pairing buttons show only while no invite is open and no approval waits.
bool showsPairingButtons(bool hasInvite, bool hasApproval);

// The access popover's switches, in order.
struct AccessRow {
    kelderin::Permissions bit;
    std::string_view title;
    std::string_view detail;
};
const std::array<AccessRow, 4>& accessRows();
std::string accessHeadline(const std::string& deviceName);
// What a device's permissions become when one switch changes: only that bit moves.
kelderin::Permissions withPermission(kelderin::Permissions effective, kelderin::Permissions bit, bool on);
// The device with this id in the list, else the fallback (the row's own copy once the device is gone).
const kelderin::TrustedDevice& current(const std::vector<kelderin::TrustedDevice>& trusted,
                                       const kelderin::TrustedDevice& fallback);

// Files: a chosen file goes to the desk only while the phone is authorized with the files permission.
bool maySendFiles(bool authorized, kelderin::Permissions allowed);
inline constexpr std::size_t historyRowsShown = 30;
std::string historyTitle(std::size_t entries);
std::string preparingText(const std::string& name);
// "just now", "3 minutes ago", "yesterday", "in 2 hours": `date` relative to `now`, in English.
std::string relativeDate(kelderin::Date date, kelderin::Date now);

// Settings: the rows of the card, top to bottom.
enum class SettingsRow { keepAwake, stayAvailable, remoteEnabled, wakeHint, relayEnabled };
std::vector<SettingsRow> settingsRows(bool remoteEnabled, std::optional<bool> wakeForNetwork, bool stayAvailable);
struct SwitchText {
    std::string_view title;
    std::string_view detail;
};
SwitchText switchText(SettingsRow row);
inline constexpr std::string_view wakeHintText =
    "To wake this Mac from your iPhone, turn on \u201cWake for network access\u201d.";

// The footer's feedback link: a mail link with the preset subject; empty without an address.
std::string feedbackLink(std::string_view address);

}  // namespace dunmere::SectionRules
