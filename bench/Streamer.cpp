// The screen streamer beside ffmpeg's x11grab + libx264 on a private 1920x1080 Xvfb whose whole screen keeps
// changing (drawn by a child process, so its work counts on neither side), in the same run and with the
// streamer's own encoder settings: preset, zerolatency, its thread count, 4:2:0 (yuv420p), High profile, no
// B-frames, 6 Mbit/s with a 1.5x ceiling, a keyframe every 2 s. Both sides are measured the same way, first at a ceiling of 60
// frames a second (paced), then at 120 (flat out: at 1080p neither side keeps up with it):
//   fps        frames a second, from the first frame's capture time to the last one's
//   p50_ms, p90_ms
//              per frame, from capture to the encoded packet in hand. Ours: the packet's capture time against
//              the clock when onPacket runs. ffmpeg's: x11grab stamps each frame with the wall clock as it
//              grabs it, -copyts keeps that stamp on the packet, and the packet's framecrc line is read off a
//              pipe (flushed per packet) and timed as it arrives
//   cpu_ms     the process's CPU time (user + system) per frame; the X server's share is left out on both sides
// ffmpeg runs at the nice value the streamer's user-interactive queues get here (lower than ours only where the
// user may lower it), so neither side is favoured on a busy machine.
// Ratios: x_fps (ours / ffmpeg's, goal at least 1), x_p90 and x_cpu (ours / ffmpeg's, lower is better);
// p90_ms at 60 is also held against the 16.7 ms a frame has at 60 fps.
#include "Dunmere/ScreenStreamer.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Platform/Video/VideoEncoder.h"
#include "PrivateDesktop.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchsupport::Child;
using benchsupport::cpuSeconds;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr double seconds = 5;
// Must match the encoder's software settings (Platform/Video).
constexpr const char* preset = "superfast";

// One side's run: each frame's capture time and the time its packet was in hand (microseconds, one clock),
// and the CPU seconds it took.
struct Run {
    std::vector<std::pair<double, double>> frames;
    double cpu = 0;

    // Leaves out the frames of the first half second: ffmpeg grabs its first frame before it opens the encoder.
    void settle() {
        if (frames.empty()) return;
        const double from = frames.front().first + 0.5e6;
        std::erase_if(frames, [from](const auto& frame) { return frame.first < from; });
    }
    double fps() const {
        if (frames.size() < 2) return 0;
        return double(frames.size() - 1) / ((frames.back().first - frames.front().first) / 1e6);
    }
    double latencyMs(double quantile) const {
        std::vector<double> ms;
        for (const auto& [captured, out] : frames) ms.push_back((out - captured) / 1000);
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, std::size_t(double(ms.size()) * quantile))];
    }
    double cpuMsPerFrame() const { return frames.empty() ? 0 : cpu * 1000 / double(frames.size()); }
};

Run streamer(int frameRate) {
    std::mutex mutex;
    Run run;
    auto streamer = std::make_unique<dunmere::ScreenStreamer>();
    streamer->maxFrameRate = frameRate;
    streamer->onPacket = [&](kelderin::VideoPacket packet) {
        const double now = kelderin::Clock::system().monotonic() * 1e6;
        std::lock_guard lock(mutex);
        run.frames.emplace_back(double(packet.timestampMicros), now);
    };
    const double cpuBefore = cpuSeconds();
    std::optional<dunmere::StreamerApi::StartOutcome> outcome;
    streamer->start(std::nullopt, width, [&](dunmere::StreamerApi::StartOutcome o) { outcome = std::move(o); });
    while (!outcome) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (!outcome->started) {
        std::fprintf(stderr, "the streamer did not start: %s\n", outcome->error.c_str());
        return {};
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    streamer->stop();
    streamer.reset();
    while (kelderin::SerialQueue::running() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    run.cpu = cpuSeconds() - cpuBefore;
    return run;
}

double wallMicros() {
    return double(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// How much lower the nice value of a user-interactive queue's thread is than this thread's: 0 where the user
// may not lower it.
int interactiveBoost() {
    const auto nice = [] {
        errno = 0;
        return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    };
    std::atomic<int> queueNice = 100;
    {
        kelderin::SerialQueue queue("bench.probe", kelderin::SerialQueue::Priority::userInteractive);
        queue.post([&] { queueNice = nice(); });
        while (queueNice == 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nice() - queueNice;
}

Run ffmpeg(const std::string& display, int frameRate) {
    int out[2];
    if (pipe(out) != 0) return {};
    char errorLog[] = "/tmp/ostrel-bench-ffmpeg-XXXXXX";
    const int errorFd = mkstemp(errorLog);
    const std::string rate = std::to_string(frameRate);
    // -t on the input: with -copyts an output's -t would count from the epoch of x11grab's wall-clock stamps.
    const std::string command =
        "exec nice -n " + std::to_string(-interactiveBoost()) + " ffmpeg -hide_banner -nostats -benchmark -f x11grab -framerate " + rate + " -video_size " +
        std::to_string(width) + "x" + std::to_string(height) + " -t " + std::to_string(seconds) + " -i " + display +
        " -copyts -enc_time_base:v 1:1000000 -c:v libx264 -threads " +
        std::to_string(platform::softwareEncoderThreads()) + " -preset " + preset +
        " -tune zerolatency -pix_fmt yuv420p -profile:v high -bf 0 -g " + std::to_string(frameRate * 2) +
        " -forced-idr 1 -b:v 6M -maxrate 9M -bufsize 9M -fps_mode passthrough -flush_packets 1 -f framecrc - 2>" +
        errorLog;
    Child child({"sh", "-c", command}, out[1]);
    close(out[1]);
    Run run;
    FILE* lines = fdopen(out[0], "r");
    double tbNum = 1, tbDen = 1e6;
    char line[512];
    while (std::fgets(line, sizeof line, lines)) {
        const double now = wallMicros();
        int a = 0, b = 0;
        if (std::sscanf(line, "#tb 0: %d/%d", &a, &b) == 2 && b > 0) {
            tbNum = a;
            tbDen = b;
            continue;
        }
        long long dts = 0, pts = 0;
        int stream = 0;
        if (line[0] == '#' || std::sscanf(line, "%d, %lld, %lld", &stream, &dts, &pts) != 3) continue;
        run.frames.emplace_back(double(pts) * tbNum / tbDen * 1e6, now);
    }
    std::fclose(lines);
    child.wait();
    // -benchmark ends with "bench: utime=1.234s stime=0.056s rtime=5.100s".
    char log[65536] = {};
    lseek(errorFd, 0, SEEK_SET);
    const ssize_t n = read(errorFd, log, sizeof log - 1);
    close(errorFd);
    unlink(errorLog);
    double user = 0, system = 0;
    if (n > 0) {
        if (const char* bench = std::strstr(log, "bench: utime=")) std::sscanf(bench, "bench: utime=%lfs stime=%lfs", &user, &system);
        else std::fprintf(stderr, "ffmpeg: %s\n", log);
    }
    run.cpu = user + system;
    return run;
}

void streamerBesideFfmpeg(benchmark::State& state) {
    const int frameRate = int(state.range(0));
    benchsupport::PrivateXvfb xvfb(width, height);
    if (xvfb.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    const auto animator = benchsupport::startAnimator();

    Run ours, theirs;
    for (auto _ : state) {
        ours = streamer(frameRate);
        theirs = ffmpeg(xvfb.display(), frameRate);
    }
    // CPU per frame counts every frame; the rest only the settled ones.
    const double cpuMs = ours.cpuMsPerFrame(), ffmpegCpuMs = theirs.cpuMsPerFrame();
    ours.settle();
    theirs.settle();
    if (ours.frames.empty() || theirs.frames.empty()) {
        state.SkipWithError("a side sent no frames");
        return;
    }
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["fps"] = ours.fps();
    state.counters["ffmpeg_fps"] = theirs.fps();
    state.counters["p50_ms"] = ours.latencyMs(0.5);
    state.counters["p90_ms"] = ours.latencyMs(0.9);
    state.counters["ffmpeg_p50_ms"] = theirs.latencyMs(0.5);
    state.counters["ffmpeg_p90_ms"] = theirs.latencyMs(0.9);
    state.counters["cpu_ms"] = cpuMs;
    state.counters["ffmpeg_cpu_ms"] = ffmpegCpuMs;
    state.counters["x_fps"] = ours.fps() / theirs.fps();
    state.counters["x_p90"] = theirs.latencyMs(0.9) > 0 ? ours.latencyMs(0.9) / theirs.latencyMs(0.9) : 0;
    state.counters["x_cpu"] = ffmpegCpuMs > 0 ? cpuMs / ffmpegCpuMs : 0;
    std::printf("at %d fps: ours %.1f fps, p90 %.1f ms (budget %.1f ms), %.1f ms CPU a frame; ffmpeg %.1f fps, p90 "
                "%.1f ms, %.1f ms CPU a frame; fps ratio %.2f\n",
                frameRate, ours.fps(), ours.latencyMs(0.9), 1000.0 / frameRate, cpuMs, theirs.fps(),
                theirs.latencyMs(0.9), ffmpegCpuMs, ours.fps() / theirs.fps());
}
BENCHMARK(streamerBesideFfmpeg)->Arg(60)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchsupport::desktopBenchmarkMain(argc, argv); }
