// Control messages encoded and decoded per second: small (ping), typical (input) and large (a 40 KiB preview).
// Baseline, measured in the same run: plain nlohmann-json doing the same work by hand, with no strict layer
// or message table: decoding parses the bytes and builds the same typed message from the document (the case's
// key looked up, its values read, the preview's Base64 decoded); encoding builds the same document from the
// typed message and dumps it into bytes, which are checked at start to equal the codec's. "x_baseline" is the
// codec's time over the baseline's (the median of rounds that time both back to back): the cost of the strict
// reads, the table, the "/" escaping, the nesting and number checks and the size cap.
#include "Kelderin/protocol/MessageCodec.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <variant>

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

// Seconds per run of `work` over `runs` runs.
template <typename Work>
double secondsPerRun(Work& work, std::size_t runs) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < runs; ++i) work();
    return std::chrono::duration<double>(Clock::now() - start).count() / double(runs);
}

// Each round times a batch of the codec and then one of the baseline, back to back, so both meet the same load
// on a busy machine; "x_baseline" is the median of the rounds' ratios. The time shown is the codec's per message.
template <typename Work, typename Baseline>
void measure(benchmark::State& state, Work work, Baseline baseline) {
    std::size_t batch = 1;
    while (secondsPerRun(work, batch) * double(batch) < 0.002) batch *= 2;
    std::vector<double> ratios;
    double codecSeconds = 0;
    for (auto _ : state) {
        const double codec = secondsPerRun(work, batch);
        const double plain = secondsPerRun(baseline, batch);
        ratios.push_back(codec / plain);
        codecSeconds += codec;
        state.SetIterationTime(codec);
    }
    state.SetLabel(label(int(state.range(0))));
    if (ratios.empty()) return;
    std::sort(ratios.begin(), ratios.end());
    state.counters["per_second"] = double(ratios.size()) / codecSeconds;
    state.counters["x_baseline"] = ratios[ratios.size() / 2];
}

// The three samples as a plain nlohmann-json user would read them.
RemoteMessage plainDecode(const Bytes& bytes) {
    const auto document = nlohmann::json::parse(bytes.begin(), bytes.end());
    const auto& [name, values] = *document.items().begin();
    if (name == "ping") return M::Ping{values.at("nonce").get<std::uint64_t>()};
    if (name == "input") {
        const auto& click = values.at("_0").at("click");
        const auto button = fromRawValue<InputEvent::Button>(click.at("button").get_ref<const std::string&>());
        if (!button) throw std::runtime_error("unknown button");
        return M::Input{InputEvent::Click{click.at("x").get<double>(), click.at("y").get<double>(), *button,
                                          click.at("count").get<std::int64_t>(), click.at("assist").get<double>()}};
    }
    auto jpeg = Base64::decode(values.at("_0").get_ref<const std::string&>());
    if (!jpeg) throw std::runtime_error("bad Base64");
    return M::Preview{std::move(*jpeg)};
}

// And as they would write them.
Bytes plainEncode(const RemoteMessage& message) {
    using Document = nlohmann::ordered_json;
    Document document;
    if (const auto* ping = std::get_if<M::Ping>(&message.value)) {
        document["ping"]["nonce"] = ping->nonce;
    } else if (const auto* input = std::get_if<M::Input>(&message.value)) {
        const auto& click = std::get<InputEvent::Click>(input->event.value);
        document["input"]["_0"]["click"] = Document{{"x", click.x},
                                                    {"y", click.y},
                                                    {"button", std::string(rawValue(click.button))},
                                                    {"count", click.count},
                                                    {"assist", click.assist}};
    } else {
        document["preview"]["_0"] = Base64::encode(std::get<M::Preview>(message.value).jpeg);
    }
    const std::string text = document.dump();
    return Bytes(text.begin(), text.end());
}

void decode(benchmark::State& state) {
    const RemoteMessage message = sample(int(state.range(0)));
    const Bytes bytes = MessageCodec::encode(message);
    if (!(plainDecode(bytes) == message)) state.SkipWithError("the baseline reads another message");
    measure(
        state, [&] { benchmark::DoNotOptimize(MessageCodec::decode(bytes)); },
        [&] { benchmark::DoNotOptimize(plainDecode(bytes)); });
}

void encode(benchmark::State& state) {
    const RemoteMessage message = sample(int(state.range(0)));
    if (plainEncode(message) != MessageCodec::encode(message)) state.SkipWithError("the baseline writes other bytes");
    measure(
        state, [&] { benchmark::DoNotOptimize(MessageCodec::encode(message)); },
        [&] { benchmark::DoNotOptimize(plainEncode(message)); });
}

}  // namespace

BENCHMARK(decode)->DenseRange(0, 2)->UseManualTime()->Iterations(41);
BENCHMARK(encode)->DenseRange(0, 2)->UseManualTime()->Iterations(41);

int main(int argc, char** argv) {
    benchmark::AddCustomContext("nproc", std::to_string(std::thread::hardware_concurrency()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
