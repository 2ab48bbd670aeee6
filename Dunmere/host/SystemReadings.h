#pragma once

#include "Kelderin/protocol/HostRecords.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The single readings a health report is made of, each from its Linux source. Every function that reads
// files takes the root folder the system paths are found under, so tests read fixture trees.
namespace dunmere::SystemReadings {

// Processor ticks from the "cpu" line of /proc/stat. Busy counts user, nice, system, irq, softirq and steal;
// idle counts idle and iowait (waiting for a disk is not work). Guest time is already inside user and nice.
std::optional<kelderin::MacHealth::CPUSample> parseCPUSample(std::string_view procStat);
std::optional<kelderin::MacHealth::CPUSample> readCPUSample(const std::filesystem::path& root);

// (MemTotal - MemAvailable) / MemTotal from /proc/meminfo, at most 1; none without both lines.
std::optional<double> parseMemoryUsed(std::string_view meminfo);
double readMemoryUsed(const std::filesystem::path& root);

// The thermal zones' temperatures against their own trip points, the hottest zone deciding: past a critical
// trip "Very hot", past a hot or passive (throttling) trip "Hot", past an active (fan) trip "Warm", else
// "Cool"; "Unknown" when no zone's temperature can be read.
std::string readThermalWord(const std::filesystem::path& root);

struct Battery {
    std::int64_t percent = 0;
    bool charging = false;
};
// The first power supply (in name order) of type Battery that is present and gives a charge and a maximum
// above 0: energy_now / energy_full, else charge_now / charge_full, else capacity / 100. Percent is
// current * 100 / maximum by integer division, at most 100 (a worn battery may report more than its full).
std::optional<Battery> readBattery(const std::filesystem::path& root);

// The highest reading in degrees Celsius of the thermal zones and hwmon sensors that lies strictly between
// 0 and 130; none without one.
std::optional<double> readCelsius(const std::filesystem::path& root);

struct DiskSpace {
    double freeGB = 0;                 // space an ordinary user may still write, 10^9 bytes
    std::optional<double> totalGB;
};
// The file system holding folder; free 0 and total none when it cannot be asked.
DiskSpace readDiskSpace(const std::filesystem::path& folder);

// Hours the system has run, from the monotonic clock (time asleep not counted).
double readUptimeHours();

// The first word of a password-database full-name field: the text up to the first comma (the rest holds
// office and telephone), split at spaces, empty pieces dropped; none when there is no word.
std::optional<std::string> ownerFromGecos(std::string_view gecos);
// The same for the user running this process.
std::optional<std::string> readOwner();

}  // namespace dunmere::SystemReadings
