// Control messages encoded and decoded per second: small (ping), typical (input) and large (a 40 KiB preview).
// Baseline, measured in the same run: plain nlohmann-json doing the same work by hand, with no strict layer
// or message table: decoding parses the bytes and builds the same typed message from the document (the case's
// key looked up, its values read, the preview's Base64 decoded); encoding builds the same document from the
// typed message and dumps it into bytes, which are checked at start to equal the codec's. "x_baseline" is the
// codec's time over the baseline's, the median of rounds that time both on the same message back to back (see
// PairedRounds.h): the cost of the strict reads, the table, the "/" escaping, the nesting and number checks and
// the size cap. The time shown is the codec's per message, in thread CPU time.
#include "Kelderin/protocol/MessageCodec.h"
#include "PairedRounds.h"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <thread>
#include <variant>

using namespace kelderin;

namespace {

using M = RemoteMessage;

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

// One round per iteration: a batch of the codec and the same batch of the baseline, each of at least 2 ms.
template <typename Work, typename Baseline>
void measure(benchmark::State& state, Work work, Baseline baseline) {
    const std::size_t batch = benchsupport::batchFor(work, 0.002);
    const auto paired = benchsupport::pairedRounds(
        state, [&] { return benchsupport::secondsPerRun(work, batch); },
        [&] { return benchsupport::secondsPerRun(baseline, batch); });
    state.SetLabel(label(int(state.range(0))));
    if (paired.rounds == 0) return;
    state.counters["per_second"] = double(paired.rounds) / paired.subjectSeconds;
    state.counters["x_baseline"] = paired.ratio;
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

BENCHMARK(decode)->DenseRange(0, 2)->UseManualTime()->Iterations(101);
BENCHMARK(encode)->DenseRange(0, 2)->UseManualTime()->Iterations(101);

int main(int argc, char** argv) {
    benchmark::AddCustomContext("nproc", std::to_string(std::thread::hardware_concurrency()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
