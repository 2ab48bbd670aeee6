#include "Dunmere/host/SystemReadings.h"

#include "Dunmere/host/SystemFiles.h"
#include "Kelderin/base/Unicode.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <pwd.h>
#include <sstream>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace dunmere::SystemReadings {

namespace {

// The whitespace-separated words of a line.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        const auto end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

std::optional<std::uint64_t> unsignedValue(std::string_view text) {
    const auto value = SystemFiles::parseInteger(text);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

}  // namespace

std::optional<kelderin::MacHealth::CPUSample> parseCPUSample(std::string_view procStat) {
    const std::string_view line = procStat.substr(0, procStat.find('\n'));
    const auto fields = words(line);
    // cpu user nice system idle [iowait irq softirq steal guest guest_nice]; the first four always stand.
    if (fields.size() < 5 || fields[0] != "cpu") return std::nullopt;
    std::array<std::uint64_t, 8> ticks{};
    for (std::size_t i = 0; i < ticks.size() && i + 1 < fields.size(); ++i) {
        const auto value = unsignedValue(fields[i + 1]);
        if (!value) return std::nullopt;
        ticks[i] = *value;
    }
    const auto [user, nice, system, idle, iowait, irq, softirq, steal] = ticks;
    const std::uint64_t busy = user + nice + system + irq + softirq + steal;
    return kelderin::MacHealth::CPUSample{busy, busy + idle + iowait};
}

std::optional<kelderin::MacHealth::CPUSample> readCPUSample(const std::filesystem::path& root) {
    // The cpu line comes first; the interrupt counts after it can be long, so little is read.
    const auto text = SystemFiles::read(SystemFiles::under(root, "/proc/stat"), 4096);
    if (!text) return std::nullopt;
    return parseCPUSample(*text);
}

std::optional<double> parseMemoryUsed(std::string_view meminfo) {
    std::optional<std::uint64_t> total, available;
    std::istringstream lines{std::string(meminfo)};
    for (std::string line; std::getline(lines, line);) {
        const auto fields = words(line);
        if (fields.size() < 2) continue;
        if (fields[0] == "MemTotal:") total = unsignedValue(fields[1]);
        if (fields[0] == "MemAvailable:") available = unsignedValue(fields[1]);
    }
    if (!total || !available || *total == 0) return std::nullopt;
    const double used = *available >= *total ? 0.0 : double(*total - *available) / double(*total);
    return std::min(used, 1.0);
}

double readMemoryUsed(const std::filesystem::path& root) {
    const auto text = SystemFiles::read(SystemFiles::under(root, "/proc/meminfo"), 64 * 1024);
    if (!text) return 0;
    return parseMemoryUsed(*text).value_or(0);
}

std::string readThermalWord(const std::filesystem::path& root) {
    static constexpr std::array<const char*, 4> levelWords{"Cool", "Warm", "Hot", "Very hot"};
    std::optional<int> hottest;
    for (const auto& zone : SystemFiles::entries(SystemFiles::under(root, "/sys/class/thermal"), "thermal_zone")) {
        const auto temp = SystemFiles::readInteger(zone / "temp");
        if (!temp) continue;
        int level = 0;
        for (int trip = 0;; ++trip) {
            const std::string name = "trip_point_" + std::to_string(trip);
            const auto type = SystemFiles::readLine(zone / (name + "_type"));
            if (!type) break;
            const auto tripTemp = SystemFiles::readInteger(zone / (name + "_temp"));
            // Drivers mark unused trips with 0 or a negative value.
            if (!tripTemp || *tripTemp <= 0 || *temp < *tripTemp) continue;
            if (*type == "critical") level = std::max(level, 3);
            else if (*type == "hot" || *type == "passive") level = std::max(level, 2);
            else if (*type == "active") level = std::max(level, 1);
        }
        hottest = std::max(hottest.value_or(0), level);
    }
    return hottest ? levelWords[static_cast<std::size_t>(*hottest)] : "Unknown";
}

std::optional<Battery> readBattery(const std::filesystem::path& root) {
    for (const auto& supply : SystemFiles::entries(SystemFiles::under(root, "/sys/class/power_supply"))) {
        if (SystemFiles::readLine(supply / "type") != "Battery") continue;
        if (const auto present = SystemFiles::readLine(supply / "present"); present && *present != "1") continue;
        std::optional<long long> current, maximum;
        for (const auto& [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
            current = SystemFiles::readInteger(supply / now);
            maximum = SystemFiles::readInteger(supply / full);
            if (current && maximum) break;
        }
        if (!current || !maximum) {
            current = SystemFiles::readInteger(supply / "capacity");
            maximum = 100;
        }
        if (!current || *current < 0 || *maximum <= 0) continue;
        const long long percent = std::min<long long>(*current * 100 / *maximum, 100);
        return Battery{percent, SystemFiles::readLine(supply / "status") == "Charging"};
    }
    return std::nullopt;
}

std::optional<double> readCelsius(const std::filesystem::path& root) {
    std::optional<double> highest;
    const auto consider = [&](const std::filesystem::path& file) {
        const auto milli = SystemFiles::readInteger(file);
        if (!milli) return;
        const double celsius = double(*milli) / 1000.0;
        if (celsius > 0 && celsius < 130) highest = std::max(highest.value_or(celsius), celsius);
    };
    for (const auto& zone : SystemFiles::entries(SystemFiles::under(root, "/sys/class/thermal"), "thermal_zone"))
        consider(zone / "temp");
    for (const auto& monitor : SystemFiles::entries(SystemFiles::under(root, "/sys/class/hwmon"), "hwmon"))
        for (const auto& input : SystemFiles::entries(monitor, "temp"))
            if (input.filename().string().ends_with("_input")) consider(input);
    return highest;
}

DiskSpace readDiskSpace(const std::filesystem::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return {};
    const double unit = double(info.f_frsize ? info.f_frsize : info.f_bsize);
    return DiskSpace{double(info.f_bavail) * unit / 1e9, double(info.f_blocks) * unit / 1e9};
}

double readUptimeHours() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return (double(now.tv_sec) + double(now.tv_nsec) / 1e9) / 3600.0;
}

std::optional<std::string> ownerFromGecos(std::string_view gecos) {
    const std::string name = kelderin::Unicode::validUTF8(gecos.substr(0, gecos.find(',')));
    // Only spaces separate words here, as a full name is written; a tab inside stays part of the word.
    const auto start = name.find_first_not_of(' ');
    if (start == std::string::npos) return std::nullopt;
    const auto end = name.find(' ', start);
    return name.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::optional<std::string> readOwner() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_gecos)
        return std::nullopt;
    return ownerFromGecos(found->pw_gecos);
}

}  // namespace dunmere::SystemReadings
