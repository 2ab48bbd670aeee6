// Encodes and decodes per second of a typical input event (a click) through the strict JSON layer, against a
// baseline measured in the same run: the same object written and read with plain nlohmann-json, without the
// layer's checks (no ordered keys, no range or kind checks, no slash escaping, no depth bound).
#include "Kelderin/protocol/InputEvent.h"
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

#include <iostream>
#include <map>
#include <thread>

using namespace kelderin;

namespace {

const InputEvent click = InputEvent::Click{0.4321, 0.8765, InputEvent::Button::left, 1, 0.02};
const std::string clickText = Json::encode(click);

void strictEncode(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = Json::encode(click);
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

void strictDecode(benchmark::State& state) {
    for (auto _ : state) {
        InputEvent event = Json::decode<InputEvent>(clickText);
        benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(state.iterations());
}

void plainEncode(benchmark::State& state) {
    const auto& c = std::get<InputEvent::Click>(click.value);
    for (auto _ : state) {
        nlohmann::json values{{"x", c.x}, {"y", c.y}, {"button", "left"}, {"count", c.count}, {"assist", c.assist}};
        std::string text = nlohmann::json{{"click", std::move(values)}}.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

void plainDecode(benchmark::State& state) {
    for (auto _ : state) {
        const auto json = nlohmann::json::parse(clickText);
        const auto& v = json.at("click");
        InputEvent event = InputEvent::Click{v.at("x").get<double>(), v.at("y").get<double>(),
                                             v.at("button").get<std::string>() == "left" ? InputEvent::Button::left
                                                                                         : InputEvent::Button::right,
                                             v.at("count").get<std::int64_t>(), v.at("assist").get<double>()};
        benchmark::DoNotOptimize(event);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(plainEncode);
BENCHMARK(strictEncode);
BENCHMARK(plainDecode);
BENCHMARK(strictDecode);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::cout << "InputEvent JSON: " << clickText << " (" << clickText.size() << " bytes), cores "
              << std::thread::hardware_concurrency() << "\n";
    // Each strict figure as a share of its plain baseline.
    benchsupport::RatioReporter reporter([](benchsupport::RatioReporter::Rates& rates) {
        for (const char* kind : {"Encode", "Decode"}) {
            const double strict = rates["strict" + std::string(kind)];
            const double plain = rates["plain" + std::string(kind)];
            if (plain > 0)
                std::cout << kind << ": " << static_cast<long long>(strict) << " events/s on one core, "
                          << strict / plain << " of plain nlohmann-json\n";
        }
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
