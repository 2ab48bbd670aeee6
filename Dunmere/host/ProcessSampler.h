#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dunmere {

// The processes busiest over the last interval, from the tick counters in /proc/<pid>/stat. A tool such as ps
// divides a process's ticks by its whole lifetime, so a long-running process that just turned busy would
// barely show; this keeps each process's ticks from the previous sample and ranks by what it used since.
// Not thread-safe: one owner calls sample().
class ProcessSampler {
public:
    struct Stat {
        int pid = 0;
        std::string name;           // the kernel's command name, as valid UTF-8
        std::uint64_t ticks = 0;    // user + system time, in clock ticks
        std::uint64_t startTicks = 0;  // start time after boot, in clock ticks
    };
    struct Busy {
        std::string name;
        double percent = 0;  // of one processor, as ps counts it
    };

    // root: the folder /proc is found under. ticksPerSecond: the kernel's clock tick (USER_HZ).
    explicit ProcessSampler(std::filesystem::path root = "/", long ticksPerSecond = 0);

    // One line of /proc/<pid>/stat: "pid (name) state ppid ...". The name may hold spaces and parentheses,
    // so it runs to the last ")". None for anything else.
    static std::optional<Stat> parseStat(std::string_view line);
    // The share as ps prints it: tenths, cut off ("12.3", "0.0"), whole numbers from 100 on ("153").
    static std::string percentText(double percent);
    // "name percent%", the form the health record carries.
    static std::string entry(const Busy& busy);

    // Reads every process and returns the count busiest since the previous sample, busiest first (ties by
    // process id). A process without an earlier sample counts from its start: on the first sample that is
    // its lifetime average, later it started within the interval. Empty when /proc cannot be read.
    std::vector<Busy> sample(std::size_t count = 3);

private:
    struct Seen {
        std::uint64_t ticks;
        std::uint64_t startTicks;
    };

    std::filesystem::path root_;
    double ticksPerSecond_;
    std::optional<double> previousUptime_;
    std::unordered_map<int, Seen> previous_;
};

}  // namespace dunmere
