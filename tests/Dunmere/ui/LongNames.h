#pragma once

// The longest names the host window shows, and a history whose newest file has the long one: shared by the
// layout tests and the screenshot tool's long-name scenarios.
#include "Kelderin/base/Date.h"
#include "Kelderin/base/Json.h"
#include "Kelderin/base/UUID.h"
#include "Kelderin/channels/FileDesk.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace longnames {

// 40 characters, the cap on a phone's name, with no space to break at.
inline const std::string longPhone = "Alexandrina-Konstantinopoulou-iPhone-15P";
// 103 characters.
inline const std::string longFile =
    "Quarterly-financial-statements-and-supporting-schedules-for-the-northern-region-final-v12-approved.pdf";

// Writes into folder a file history of one received file with the long name, dated `date`.
inline void writeLongHistory(const std::filesystem::path& folder, kelderin::Date date = {}) {
    kelderin::FileDesk::HistoryEntry entry;
    entry.id = kelderin::UUID::random();
    entry.name = longFile;
    entry.size = 4'200'000;
    entry.ok = true;
    entry.note = "Saved";
    entry.date = date;
    std::ofstream(folder / kelderin::FileDesk::historyFileName) << kelderin::Json::encode(std::vector{entry});
}

}  // namespace longnames
