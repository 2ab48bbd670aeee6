#include "Kelderin/protocol/HostRecords.h"

#include "Kelderin/base/Unicode.h"

#include <algorithm>

namespace kelderin {

Json::Out DisplayInfo::toJson() const {
    return Json::ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("width", width)
        .set("height", height)
        .set("isMain", isMain)
        .take();
}

DisplayInfo DisplayInfo::fromJson(const Json::Value& json) {
    const Json::ObjectReader in(json);
    return {in.get<std::uint32_t>("id"), in.get<std::string>("name"), in.get<std::int64_t>("width"),
            in.get<std::int64_t>("height"), in.get<bool>("isMain")};
}

Json::Out FoundFile::toJson() const {
    return Json::ObjectWriter().set("name", name).set("path", path).set("size", size).set("modified", modified).take();
}

FoundFile FoundFile::fromJson(const Json::Value& json) {
    const Json::ObjectReader in(json);
    return {in.get<std::string>("name"), in.get<std::string>("path"), in.get<std::int64_t>("size"),
            in.get<Date>("modified")};
}

Json::Out MenuNode::toJson() const {
    return Json::ObjectWriter()
        .set("title", title)
        .set("enabled", enabled)
        .set("shortcut", shortcut)
        .set("children", children)
        .take();
}

MenuNode MenuNode::fromJson(const Json::Value& json) {
    // Recursion is bounded by the parser's depth limit.
    const Json::ObjectReader in(json);
    return {in.get<std::string>("title"), in.get<bool>("enabled"), in.get<std::string>("shortcut"),
            in.get<std::vector<MenuNode>>("children")};
}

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

Json::Out MacHealth::toJson() const {
    return Json::ObjectWriter()
        .set("cpu", cpu)
        .set("memoryUsed", memoryUsed)
        .set("thermal", thermal)
        .set("battery", battery)
        .set("charging", charging)
        .set("diskFreeGB", diskFreeGB)
        .set("uptimeHours", uptimeHours)
        .set("topApps", topApps)
        .set("owner", owner)
        .set("diskTotalGB", diskTotalGB)
        .set("celsius", celsius)
        .take();
}

MacHealth MacHealth::fromJson(const Json::Value& json) {
    const Json::ObjectReader in(json);
    return {in.get<double>("cpu"),
            in.get<double>("memoryUsed"),
            in.get<std::string>("thermal"),
            in.getOptional<std::int64_t>("battery"),
            in.get<bool>("charging"),
            in.get<double>("diskFreeGB"),
            in.get<double>("uptimeHours"),
            in.get<std::vector<std::string>>("topApps"),
            in.getOptional<std::string>("owner"),
            in.getOptional<double>("diskTotalGB"),
            in.getOptional<double>("celsius")};
}

}  // namespace kelderin
