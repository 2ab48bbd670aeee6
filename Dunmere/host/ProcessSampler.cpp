#include "Dunmere/host/ProcessSampler.h"

#include "Dunmere/host/SystemFiles.h"
#include "Kelderin/base/Unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unistd.h>

namespace dunmere {

namespace {

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Seconds since boot from /proc/uptime's first number ("12345.67 ..."); the same clock that the start
// times in /proc/<pid>/stat count on.
std::optional<double> readUptime(const std::filesystem::path& root) {
    const auto text = SystemFiles::read(SystemFiles::under(root, "/proc/uptime"), 256);
    if (!text) return std::nullopt;
    const std::string_view first = std::string_view(*text).substr(0, text->find_first_of(" \n"));
    double seconds = 0;
    const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), seconds);
    if (error != std::errc() || end != first.data() + first.size() || !(seconds >= 0)) return std::nullopt;
    return seconds;
}

}  // namespace

ProcessSampler::ProcessSampler(std::filesystem::path root, long ticksPerSecond)
    : root_(std::move(root)),
      ticksPerSecond_(double(ticksPerSecond > 0 ? ticksPerSecond : std::max(::sysconf(_SC_CLK_TCK), 1L))) {}

std::optional<ProcessSampler::Stat> ProcessSampler::parseStat(std::string_view line) {
    const auto open = line.find(" (");
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
    const auto pid = parseUnsigned(line.substr(0, open));
    if (!pid || *pid == 0 || *pid > 0x7fffffff) return std::nullopt;

    // After the name: state(3) ppid(4) ... utime(14) stime(15) ... starttime(22), counted from the pid as 1.
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(close + 1);
    while (fields.size() < 20) {
        const auto start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        const auto end = std::min(rest.find_first_of(" \n", start), rest.size());
        fields.push_back(rest.substr(start, end - start));
        rest.remove_prefix(end);
    }
    if (fields.size() < 20) return std::nullopt;
    const auto user = parseUnsigned(fields[11]), system = parseUnsigned(fields[12]), start = parseUnsigned(fields[19]);
    if (!user || !system || !start) return std::nullopt;
    return Stat{static_cast<int>(*pid), kelderin::Unicode::validUTF8(line.substr(open + 2, close - open - 2)),
                *user + *system, *start};
}

std::string ProcessSampler::percentText(double percent) {
    if (!(percent > 0)) return "0.0";
    const auto tenths = static_cast<std::uint64_t>(std::min(percent * 10.0, 1e15));
    if (tenths > 999) return std::to_string(tenths / 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string ProcessSampler::entry(const Busy& busy) { return busy.name + " " + percentText(busy.percent) + "%"; }

std::vector<ProcessSampler::Busy> ProcessSampler::sample(std::size_t count) {
    const auto uptime = readUptime(root_);
    if (!uptime) return {};
    const std::optional<double> interval =
        previousUptime_ && *uptime > *previousUptime_ ? std::optional(*uptime - *previousUptime_) : std::nullopt;

    struct Ranked {
        int pid;
        Busy busy;
    };
    std::vector<Ranked> ranked;
    std::unordered_map<int, Seen> seen;
    for (const auto& folder : SystemFiles::entries(SystemFiles::under(root_, "/proc"))) {
        const std::string name = folder.filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between listing and reading: it is simply left out.
        const auto text = SystemFiles::read(folder / "stat", 4096);
        if (!text) continue;
        const auto stat = parseStat(*text);
        if (!stat) continue;
        seen.emplace(stat->pid, Seen{stat->ticks, stat->startTicks});

        double used = 0, seconds = 0;
        const auto before = previous_.find(stat->pid);
        if (interval && before != previous_.end() && before->second.startTicks == stat->startTicks &&
            stat->ticks >= before->second.ticks) {
            used = double(stat->ticks - before->second.ticks);
            seconds = *interval;
        } else {
            // New since the last sample (or the first sample, or a reused pid): all its ticks since its start.
            used = double(stat->ticks);
            seconds = *uptime - double(stat->startTicks) / ticksPerSecond_;
        }
        const double percent = seconds > 0 ? used / ticksPerSecond_ / seconds * 100.0 : 0.0;
        ranked.push_back({stat->pid, Busy{stat->name, percent}});
    }
    previous_ = std::move(seen);
    previousUptime_ = uptime;

    const std::size_t keep = std::min(count, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                      [](const Ranked& a, const Ranked& b) {
                          if (a.busy.percent != b.busy.percent) return a.busy.percent > b.busy.percent;
                          return a.pid < b.pid;
                      });
    std::vector<Busy> top;
    for (std::size_t i = 0; i < keep; ++i) top.push_back(std::move(ranked[i].busy));
    return top;
}

}  // namespace dunmere
