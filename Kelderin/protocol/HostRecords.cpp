#include "Kelderin/protocol/HostRecords.h"

#include "Kelderin/base/JsonFields.h"
#include "Kelderin/base/Unicode.h"

#include <algorithm>

namespace kelderin {

double MacHealth::cpuFraction(std::uint64_t busy, std::uint64_t total, std::optional<CPUSample> previous) {
    if (previous && total > previous->total && busy >= previous->busy)
        return static_cast<double>(busy - previous->busy) / static_cast<double>(total - previous->total);
    if (total == 0) return 0.0;
    return static_cast<double>(busy) / static_cast<double>(total);
}

std::optional<double> MacHealth::diskUsedFraction() const {
    if (!diskTotalGB || !(*diskTotalGB > 0)) return std::nullopt;
    return std::clamp(1 - diskFreeGB / *diskTotalGB, 0.0, 1.0);
}

double MacHealth::thermalLevel() const {
    const std::string word = Unicode::lowercased(thermal);
    if (word == "fair") return 0.5;
    if (word == "serious") return 0.75;
    if (word == "critical") return 1.0;
    return 0.25;  // nominal, and any word this table does not know
}

// The keys, spelled once for both directions.
constexpr auto displayFields = Json::fields(
    Json::field("id", &DisplayInfo::id),
    Json::field("name", &DisplayInfo::name),
    Json::field("width", &DisplayInfo::width),
    Json::field("height", &DisplayInfo::height),
    Json::field("isMain", &DisplayInfo::isMain));

Json::Out DisplayInfo::toJson() const { return Json::writeFields(*this, displayFields); }

DisplayInfo DisplayInfo::fromJson(const Json::Value& json) {
    return Json::readFields<DisplayInfo>(json, displayFields);
}

// The keys, spelled once for both directions.
constexpr auto foundFileFields = Json::fields(
    Json::field("name", &FoundFile::name),
    Json::field("path", &FoundFile::path),
    Json::field("size", &FoundFile::size),
    Json::field("modified", &FoundFile::modified));

Json::Out FoundFile::toJson() const { return Json::writeFields(*this, foundFileFields); }

FoundFile FoundFile::fromJson(const Json::Value& json) { return Json::readFields<FoundFile>(json, foundFileFields); }

// The keys, spelled once for both directions.
constexpr auto menuNodeFields = Json::fields(
    Json::field("title", &MenuNode::title),
    Json::field("enabled", &MenuNode::enabled),
    Json::field("shortcut", &MenuNode::shortcut),
    Json::field("children", &MenuNode::children));

Json::Out MenuNode::toJson() const { return Json::writeFields(*this, menuNodeFields); }

MenuNode MenuNode::fromJson(const Json::Value& json) { return Json::readFields<MenuNode>(json, menuNodeFields); }

// The keys, spelled once for both directions.
constexpr auto healthFields = Json::fields(
    Json::field("cpu", &MacHealth::cpu),
    Json::field("memoryUsed", &MacHealth::memoryUsed),
    Json::field("thermal", &MacHealth::thermal),
    Json::field("battery", &MacHealth::battery),
    Json::field("charging", &MacHealth::charging),
    Json::field("diskFreeGB", &MacHealth::diskFreeGB),
    Json::field("uptimeHours", &MacHealth::uptimeHours),
    Json::field("topApps", &MacHealth::topApps),
    Json::field("owner", &MacHealth::owner),
    Json::field("diskTotalGB", &MacHealth::diskTotalGB),
    Json::field("celsius", &MacHealth::celsius));

Json::Out MacHealth::toJson() const { return Json::writeFields(*this, healthFields); }

MacHealth MacHealth::fromJson(const Json::Value& json) { return Json::readFields<MacHealth>(json, healthFields); }

}  // namespace kelderin
