// The screen streamer on a private Xvfb display of 1920x1080 with a moving picture: frames per second and the
// time from capture to onPacket (median and 95th percentile), beside ffmpeg's own x11grab + libx264 pipeline
// with the same preset and tune on the same display in the same run (the baseline).
//   fps                  our frames per second at a ceiling of 120
//   median_ms, p95_ms    capture to packet
//   ffmpeg_fps           ffmpeg's frames per second at -framerate 120
//   ffmpeg_frame_ms      ffmpeg's wall time per frame when it grabs as fast as it can
//   x_ffmpeg_fps         fps / ffmpeg_fps (target: at least 1)
//   x_ffmpeg_frame_time  median_ms / ffmpeg_frame_ms (target: under 1.5)
#include "Dunmere/ScreenStreamer.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr double seconds = 5;
// Must match the encoder's software preset (Platform/Video).
constexpr const char* preset = "superfast";

// A private Xvfb for the run; its display number comes back through -displayfd.
class PrivateXvfb {
public:
    PrivateXvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
                   screen.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buffer[16] = {};
        const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
        close(fds[0]);
        if (n > 0) display_ = QStringLiteral(":%1").arg(std::atoi(buffer)).toStdString();
    }
    ~PrivateXvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Keeps the whole screen changing: bands that change colour and a square that moves, about 250 times a second.
class Animator {
public:
    Animator() : thread_([this] { run(); }) {}
    ~Animator() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t values[] = {screen->black_pixel, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        const xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, window, 0, nullptr);
        for (std::uint32_t frame = 0; !stop_; ++frame) {
            for (int band = 0; band < 12; ++band) {
                const std::uint32_t colour = (frame * 3 + std::uint32_t(band) * 40) * 0x010203u;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t rect{std::int16_t((frame * 7 + band * 160) % width), std::int16_t(band * 90), 320, 90};
                xcb_poly_fill_rectangle(c, window, gc, 1, &rect);
            }
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        xcb_disconnect(c);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct FfmpegRun {
    int frames = 0;
    double wallSeconds = 0;
};

FfmpegRun ffmpeg(const std::string& display, int frameRate) {
    QProcess process;
    const auto started = std::chrono::steady_clock::now();
    process.start("ffmpeg", {"-hide_banner", "-nostats", "-benchmark", "-f", "x11grab", "-framerate",
                             QString::number(frameRate), "-video_size", QString("%1x%2").arg(width).arg(height), "-i",
                             QString::fromStdString(display), "-t", QString::number(seconds), "-c:v", "libx264",
                             "-preset", preset, "-tune", "zerolatency", "-bf", "0", "-b:v", "6M", "-fps_mode",
                             "passthrough", "-f", "null", "-"});
    process.waitForFinished(120000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const QString log = QString::fromUtf8(process.readAllStandardError());
    FfmpegRun run;
    // The last progress line names the frames encoded; -benchmark gives the real time of the pipeline.
    auto frames = QRegularExpression("frame=\\s*(\\d+)").globalMatch(log);
    while (frames.hasNext()) run.frames = frames.next().captured(1).toInt();
    const auto rtime = QRegularExpression("rtime=([0-9.]+)s").match(log);
    run.wallSeconds = rtime.hasMatch() ? rtime.captured(1).toDouble() : wall;
    return run;
}

void BM_StreamerBesideFfmpeg(benchmark::State& state) {
    PrivateXvfb xvfb;
    if (xvfb.display().empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    Animator animator;

    for (auto _ : state) {
        std::mutex mutex;
        std::vector<double> latencies;
        auto streamer = std::make_unique<dunmere::ScreenStreamer>();
        streamer->maxFrameRate = 120;
        streamer->onPacket = [&](kelderin::VideoPacket packet) {
            const double now = kelderin::Clock::system().monotonic();
            std::lock_guard lock(mutex);
            latencies.push_back(now * 1000 - double(packet.timestampMicros) / 1000);
        };
        std::optional<dunmere::StreamerApi::StartOutcome> outcome;
        streamer->start(std::nullopt, width, [&](dunmere::StreamerApi::StartOutcome o) { outcome = std::move(o); });
        while (!outcome) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!outcome->started) {
            state.SkipWithError(outcome->error.c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        streamer->stop();
        streamer.reset();
        while (kelderin::SerialQueue::running() > 0) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

        std::sort(latencies.begin(), latencies.end());
        const double fps = double(latencies.size()) / seconds;
        const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];
        const double p95 = latencies.empty() ? 0 : latencies[latencies.size() * 95 / 100];

        const FfmpegRun paced = ffmpeg(xvfb.display(), 120);
        const FfmpegRun flat = ffmpeg(xvfb.display(), 1000);
        const double ffmpegFps = paced.frames / seconds;
        const double ffmpegFrameMs = flat.frames > 0 ? flat.wallSeconds * 1000 / flat.frames : 0;

        state.counters["cores"] = std::thread::hardware_concurrency();
        state.counters["fps"] = fps;
        state.counters["median_ms"] = median;
        state.counters["p95_ms"] = p95;
        state.counters["ffmpeg_fps"] = ffmpegFps;
        state.counters["ffmpeg_frame_ms"] = ffmpegFrameMs;
        state.counters["x_ffmpeg_fps"] = ffmpegFps > 0 ? fps / ffmpegFps : 0;
        state.counters["x_ffmpeg_frame_time"] = ffmpegFrameMs > 0 ? median / ffmpegFrameMs : 0;
    }
}
BENCHMARK(BM_StreamerBesideFfmpeg)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
