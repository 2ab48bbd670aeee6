// What a phone behind a slow link sees of a busy screen (a plain one at 256 kbit/s), with no file moving and while
// it fetches files: the host fixture and the fixture phone in a network namespace whose loopback a token bucket
// (tc tbf, a 400 ms queue) holds to 2 Mbit/s, 512 kbit/s or 256 kbit/s, on an X server of the run's own, driven as
// the slow-link test drives them (support/SlowLinkRun.h): the picture alone for 10 s once the stream has settled,
// then while files that would fill the whole link for 20 s move.
// Per link: the video rate and its longest gap alone and with files (and their ratio, measured in the same run),
// the longest gap between the host's pings, the files' rate and their share of the link, the phone's pings
// answered. Needs root and Xvfb: sudo ./scripts/bench.sh SlowLink
#include "support/SlowLinkRun.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cstdio>
#include <thread>

namespace {

void slowLink(benchmark::State& state, const char* rate, double bitsPerSecond,
              testsupport::SlowLinkRun::Screen screen = testsupport::SlowLinkRun::Screen::busy) {
    for (auto _ : state) {
        testsupport::SlowLinkRun run(rate, bitsPerSecond, screen);
        if (const auto failure = run.run()) {
            state.SkipWithError(failure->c_str());
            return;
        }
        state.SetIterationTime(run.withFiles.seconds());
        state.counters["video_alone_kbit_s"] = run.alone.videoRate() / 1000;
        state.counters["video_files_kbit_s"] = run.withFiles.videoRate() / 1000;
        state.counters["video_kept"] = run.withFiles.videoRate() / run.alone.videoRate();
        state.counters["frames_alone"] = run.alone.frames;
        state.counters["frames_files"] = run.withFiles.frames;
        state.counters["gap_alone_s"] = run.alone.longestVideoGap;
        state.counters["gap_files_s"] = run.withFiles.longestVideoGap;
        state.counters["ping_gap_alone_s"] = run.alone.longestPingGap;
        state.counters["ping_gap_files_s"] = run.withFiles.longestPingGap;
        state.counters["files_kbit_s"] = run.fileRate / 1000;
        state.counters["files_share"] = run.fileRate / bitsPerSecond;
        state.counters["pings_answered"] = double(run.pingsAnswered) / double(std::max<std::int64_t>(run.pingsSent, 1));
    }
}

}  // namespace

BENCHMARK_CAPTURE(slowLink, 2mbit, "2mbit", 2e6)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(slowLink, 512kbit, "512kbit", 512e3)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(slowLink, 256kbit, "256kbit", 256e3, testsupport::SlowLinkRun::Screen::plain)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::printf("cores: %u\n", std::thread::hardware_concurrency());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
