#pragma once

#include "Kelderin/base/Date.h"
#include "Kelderin/base/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The small records a host tells a viewer about itself with: its displays, file search hits, the frontmost
// application's menus, a health reading, and the bounds of the screen preview.
namespace kelderin {

struct DisplayInfo {
    std::uint32_t id = 0;  // the display's system identifier, as selectDisplay names it
    std::string name;
    std::int64_t width = 0;  // points
    std::int64_t height = 0;
    bool isMain = false;

    Json::Out toJson() const;
    static DisplayInfo fromJson(const Json::Value& json);
    friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct FoundFile {
    std::string name;  // last path component
    std::string path;  // full path on the host
    std::int64_t size = 0;
    Date modified;

    const std::string& id() const { return path; }

    Json::Out toJson() const;
    static FoundFile fromJson(const Json::Value& json);
    friend bool operator==(const FoundFile&, const FoundFile&) = default;
};

struct MenuNode {
    std::string title;
    bool enabled = false;
    std::string shortcut;  // modifier symbols then the key, as menus show it; empty when none
    std::vector<MenuNode> children;  // empty for a leaf

    Json::Out toJson() const;
    static MenuNode fromJson(const Json::Value& json);
    friend bool operator==(const MenuNode&, const MenuNode&) = default;
};

struct MacHealth {
    MacHealth() = default;
    // owner, diskTotalGB and celsius stay empty unless the builder sets them.
    MacHealth(double cpu, double memoryUsed, std::string thermal, std::optional<std::int64_t> battery, bool charging,
              double diskFreeGB, double uptimeHours, std::vector<std::string> topApps,
              std::optional<std::string> owner = std::nullopt, std::optional<double> diskTotalGB = std::nullopt,
              std::optional<double> celsius = std::nullopt)
        : cpu(cpu),
          memoryUsed(memoryUsed),
          thermal(std::move(thermal)),
          battery(battery),
          charging(charging),
          diskFreeGB(diskFreeGB),
          uptimeHours(uptimeHours),
          topApps(std::move(topApps)),
          owner(std::move(owner)),
          diskTotalGB(diskTotalGB),
          celsius(celsius) {}

    double cpu = 0;         // busy fraction of all processors, 0...1
    double memoryUsed = 0;  // used fraction of physical memory, 0...1
    std::string thermal;    // a short thermal-state word for the user
    std::optional<std::int64_t> battery;  // percent; nothing without a battery
    bool charging = false;
    double diskFreeGB = 0;  // decimal gigabytes on the home volume
    double uptimeHours = 0;
    std::vector<std::string> topApps;  // busiest first
    std::optional<std::string> owner;  // first word of the user's full name
    std::optional<double> diskTotalGB;
    std::optional<double> celsius;

    // Cumulative processor ticks.
    struct CPUSample {
        std::uint64_t busy = 0;
        std::uint64_t total = 0;
    };
    // The busy share since `previous` when the counters advanced, else since start-up.
    static double cpuFraction(std::uint64_t busy, std::uint64_t total, std::optional<CPUSample> previous);
    // 1 - free / total, clamped to 0...1; nothing without a positive total.
    std::optional<double> diskUsedFraction() const;
    // nominal 0.25, fair 0.5, serious 0.75, critical 1.0 (any letter case); any other word 0.25.
    double thermalLevel() const;

    Json::Out toJson() const;
    static MacHealth fromJson(const Json::Value& json);
    friend bool operator==(const MacHealth&, const MacHealth&) = default;
};

// Bounds of the small screen still sent with health readings.
namespace MacPreview {
inline constexpr std::size_t maxBytes = 40960;  // a larger JPEG is not sent
inline constexpr int width = 360;               // pixels; the height follows the display's proportion
inline constexpr double interval = 15.0;        // seconds: every fifth 3-second health reading
}  // namespace MacPreview

}  // namespace kelderin
