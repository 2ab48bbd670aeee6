// Encode and decode time of one 10 ms sound packet against the 10 ms it plays for (the baseline):
// "percent_of_real_time" 1.0 means one core spends 1% of real time on it.
#include "Kelderin/channels/MacSound.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Audio/SoundEncoder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

using namespace kelderin;
using platform::SoundDecoder;
using platform::SoundEncoder;

namespace {

constexpr double packetSeconds = MacSound::framesPerPacket / MacSound::sampleRate;

// One second of a 1 kHz tone with a quieter 3 kHz overtone, so that the coder has some work to do.
PcmBuffer music() {
    const auto frames = std::uint32_t(MacSound::sampleRate);
    PcmBuffer buffer(MacSound::channels, frames);
    for (std::uint32_t c = 0; c < MacSound::channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) {
            const double t = i / MacSound::sampleRate;
            buffer.plane(c)[i] = float(0.4 * std::sin(2 * std::numbers::pi * 1'000 * t) +
                                       0.1 * std::sin(2 * std::numbers::pi * (3'000 + 50 * c) * t));
        }
    buffer.setFrameLength(frames);
    return buffer;
}

PcmBuffer slice(const PcmBuffer& source, std::uint32_t packet) {
    PcmBuffer out(MacSound::channels, MacSound::framesPerPacket);
    const std::uint32_t first = (packet * MacSound::framesPerPacket) % source.frameLength();
    for (std::uint32_t c = 0; c < MacSound::channels; ++c) {
        const auto from = source.plane(c).subspan(first, MacSound::framesPerPacket);
        std::copy(from.begin(), from.end(), out.plane(c).begin());
    }
    out.setFrameLength(MacSound::framesPerPacket);
    return out;
}

// Runs `work` once per iteration and reports its wall time as a share of the packets' playing time.
template <typename Work>
void measure(benchmark::State& state, Work work) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) work();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (state.iterations() > 0)
        state.counters["percent_of_real_time"] = 100 * elapsed.count() / (double(state.iterations()) * packetSeconds);
}

void encodePacket(benchmark::State& state) {
    auto encoder = SoundEncoder::create();
    if (!encoder) {
        state.SkipWithError("libfdk-aac2 is not installed");
        return;
    }
    const PcmBuffer source = music();
    std::vector<PcmBuffer> packets;
    for (std::uint32_t p = 0; p < 100; ++p) packets.push_back(slice(source, p));
    std::size_t next = 0;
    measure(state, [&] {
        auto encoded = encoder->encode(packets[next]);
        benchmark::DoNotOptimize(encoded);
        next = (next + 1) % packets.size();
    });
}

void decodePacket(benchmark::State& state) {
    auto encoder = SoundEncoder::create();
    if (!encoder) {
        state.SkipWithError("libfdk-aac2 is not installed");
        return;
    }
    const auto packets = encoder->encode(music());
    auto decoder = SoundDecoder::create(encoder->magicCookie());
    if (!decoder || packets.empty()) {
        state.SkipWithError("no decoder");
        return;
    }
    std::size_t next = 0;
    measure(state, [&] {
        auto pcm = decoder->decode(packets[next]);
        benchmark::DoNotOptimize(pcm);
        next = (next + 1) % packets.size();
    });
}

}  // namespace

BENCHMARK(encodePacket);
BENCHMARK(decodePacket);

int main(int argc, char** argv) {
    benchmark::AddCustomContext("nproc", std::to_string(std::thread::hardware_concurrency()));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
