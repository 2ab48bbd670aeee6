#pragma once

#include "Dunmere/MacViewer/ViewerRecords.h"
#include "Platform/Defaults/Defaults.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The viewer's per-Mac records in the settings store: the last drops of signed-in sessions and a summary of the
// last session, each kept as data holding its UTF-8 JSON.
namespace dunmere::DropLog {

inline constexpr std::size_t limit = 20;

inline std::string dropsKey(std::string_view mac) { return "drops." + std::string(mac); }
inline std::string lastSessionKey(std::string_view mac) { return "lastSession." + std::string(mac); }

// The stored log, oldest first; nothing stored, or anything that does not read whole, is an empty log.
std::vector<viewer::Drop> load(const platform::Defaults& defaults, std::string_view mac);
// Appends the drop to its Mac's log and keeps the newest `limit`. A log that cannot be encoded is removed
// rather than left stale.
void append(platform::Defaults& defaults, const viewer::Drop& drop);
// Replaces the Mac's last-session record (removes it when the record cannot be encoded).
void saveLastSession(platform::Defaults& defaults, const viewer::LastSession& record, std::string_view mac);
// Whole minutes from start to end, the fraction dropped.
std::int64_t minutesBetween(kelderin::Date start, kelderin::Date end);

}  // namespace dunmere::DropLog
