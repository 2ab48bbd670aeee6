#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

// Prints the runs as usual and keeps each one's rate (bytes, else items, per second) by name; after the
// table, `summary` prints the figures as shares of their baselines measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    using Rates = std::map<std::string, double>;

    explicit RatioReporter(std::function<void(Rates&)> summary) : summary_(std::move(summary)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            for (const char* counter : {"bytes_per_second", "items_per_second"}) {
                const auto found = run.counters.find(counter);
                if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        summary_(rates_);
    }

private:
    std::function<void(Rates&)> summary_;
    Rates rates_;
};

}  // namespace benchsupport
