// Control messages encoded and decoded per second: small (ping), typical (input) and large (a 40 KiB preview).
// Baseline, measured in the same run: nlohmann-json alone on the same text (a bare parse for decoding, a
// bare dump of the parsed document for encoding). "x_baseline" is the codec's time over the baseline's, the
// cost of the strict layer, the message table and the size cap on top of the parser.
#include "Kelderin/protocol/MessageCodec.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

using namespace kelderin;

namespace {

using M = RemoteMessage;
using Clock = std::chrono::steady_clock;

RemoteMessage sample(int which) {
    switch (which) {
    case 0: return M::Ping{1'700'000'000'123};
    case 1: return M::Input{InputEvent::Click{0.4321, 0.8765, InputEvent::Button::left, 1, 0.02}};
    default: return M::Preview{Bytes(40 * 1024, 0x5a)};
    }
}

const char* label(int which) {
    constexpr const char* labels[] = {"ping", "input", "preview 40 KiB"};
    return labels[which];
}

// Seconds per run of `work`, over enough runs to take about 50 ms.
template <typename Work>
double secondsPerRun(Work work) {
    std::size_t runs = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < 16; ++i) work();
        runs += 16;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < 0.05);
    return elapsed.count() / double(runs);
}

template <typename Work, typename Baseline>
void measure(benchmark::State& state, Work work, Baseline baseline) {
    const auto start = Clock::now();
    for (auto _ : state) work();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    state.SetLabel(label(int(state.range(0))));
    if (state.iterations() == 0) return;
    const double perRun = elapsed.count() / double(state.iterations());
    state.counters["per_second"] = 1 / perRun;
    state.counters["x_baseline"] = perRun / secondsPerRun(baseline);
}

void decode(benchmark::State& state) {
    const Bytes bytes = MessageCodec::encode(sample(int(state.range(0))));
    const std::string text = toString(bytes);
    measure(
        state, [&] { benchmark::DoNotOptimize(MessageCodec::decode(bytes)); },
        [&] { benchmark::DoNotOptimize(nlohmann::json::parse(text)); });
}

void encode(benchmark::State& state) {
    const RemoteMessage message = sample(int(state.range(0)));
    const auto document = nlohmann::json::parse(toString(MessageCodec::encode(message)));
    measure(
        state, [&] { benchmark::DoNotOptimize(MessageCodec::encode(message)); },
        [&] { benchmark::DoNotOptimize(document.dump()); });
}

}  // namespace

BENCHMARK(decode)->DenseRange(0, 2);
BENCHMARK(encode)->DenseRange(0, 2);

int main(int argc, char** argv) {
    benchmark::AddCustomContext("nproc", std::to_string(std::thread::hardware_concurrency()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
