// Memory that stays flat stream after stream: 20 times a screen streamer is made, streams a private 1920x1080
// Xvfb whose whole screen keeps changing (drawn by a child process) for 1.5 s at 60 fps, and is stopped and
// dropped, as the host does for every stream. The process's resident memory is read after each stop, once
// the streamer's threads have ended.
//   rss_first_MB, rss_last_MB, rss_max_MB   after the first, the last and the largest of the 20 cycles
//   growth_MB    rss_last_MB - rss_first_MB (goal: within 10 MB)
//   cpu_ms       the process's CPU time (user + system) per frame streamed, over all cycles
//   fps          frames a second while streaming
//   first_frame_ms   the median time from start to the first packet
// Every cycle's figure is printed too.
#include "Dunmere/ScreenStreamer.h"
#include "Kelderin/base/Queue.h"
#include "PrivateDesktop.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int cycles = 20;
constexpr double streamSeconds = 1.5;

double residentMB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    }
    return 0;
}

void streamCycles(benchmark::State& state) {
    benchsupport::PrivateXvfb xvfb(width, height);
    if (xvfb.display().empty()) return state.SkipWithError("Xvfb did not start");
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto animator = benchsupport::startAnimator();

    std::vector<double> rss;
    std::vector<double> firstFrame;
    std::int64_t frames = 0;
    double cpu = 0;
    double streaming = 0;
    for (auto _ : state) {
        for (int cycle = 0; cycle < cycles; ++cycle) {
            std::atomic<std::int64_t> sent = 0;
            std::atomic<double> firstAt = 0;
            const auto begun = std::chrono::steady_clock::now();
            auto streamer = std::make_unique<dunmere::ScreenStreamer>();
            streamer->maxFrameRate = 60;
            streamer->onPacket = [&](kelderin::VideoPacket) {
                if (sent++ == 0)
                    firstAt = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
            };
            const double before = benchsupport::cpuSeconds();
            std::optional<dunmere::StreamerApi::StartOutcome> outcome;
            streamer->start(std::nullopt, width, [&](dunmere::StreamerApi::StartOutcome o) { outcome = std::move(o); });
            while (!outcome) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (!outcome->started) return state.SkipWithError(outcome->error.c_str());
            std::this_thread::sleep_for(std::chrono::duration<double>(streamSeconds));
            streamer->stop();
            streamer.reset();
            while (kelderin::SerialQueue::running() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::processEvents();
            cpu += benchsupport::cpuSeconds() - before;
            frames += sent;
            streaming += streamSeconds;
            rss.push_back(residentMB());
            firstFrame.push_back(firstAt);
            std::printf("cycle %2d: %5.1f MB resident, %lld frames, the first %.0f ms after start\n", cycle + 1,
                        rss.back(), (long long)sent.load(), firstAt.load());
        }
    }
    animator.reset();
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["rss_first_MB"] = rss.front();
    state.counters["rss_last_MB"] = rss.back();
    state.counters["rss_max_MB"] = *std::max_element(rss.begin(), rss.end());
    state.counters["growth_MB"] = rss.back() - rss.front();
    state.counters["cpu_ms"] = frames > 0 ? cpu * 1000 / double(frames) : 0;
    state.counters["fps"] = double(frames) / streaming;
    std::sort(firstFrame.begin(), firstFrame.end());
    state.counters["first_frame_ms"] = firstFrame[firstFrame.size() / 2];
}
BENCHMARK(streamCycles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchsupport::desktopBenchmarkMain(argc, argv); }
