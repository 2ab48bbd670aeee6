// 1080p H.264 frames (4 s at 60 frames a second, a keyframe every 2 s) through the viewer's renderer (enqueue to
// a BGRA image on its layer), beside a plain libavcodec decode and swscale loop over the same packets in the same
// run (the baseline). Each of the five iterations runs both, in turns (the baseline first in odd iterations), so
// a change of load on the machine weighs on both alike. Both sides are timed from their first picture to their
// last: what a stream costs frame by frame. Opening the decoder is a one-off that, on a machine where a fresh
// frame buffer costs tens of milliseconds of page faults, outweighed a hundred frames and swung the ratio from
// run to run; it shows in first_ms instead. "ratio" is the median over the iterations of the renderer's frame
// rate over the baseline's of the same iteration, and "ratio_min" the lowest; renderer_fps and baseline_fps are
// medians. "first_ms" is the median time from a new renderer's first enqueue to its first image, "median_ms",
// "p90_ms" and "max_ms" the time from enqueue to the image on the layer over all frames of all iterations. The
// baseline runs on a queue of the priority the renderer's decoding thread has (user-interactive, see
// SerialQueue), so neither side is favoured on a busy machine; the test stream is encoded before anything is
// timed.
#include "Dunmere/MacViewer/VideoRenderer.h"
#include "Kelderin/base/Queue.h"
#include "support/TestVideo.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<kelderin::VideoPacket>& packets() {
    static const auto stream = testsupport::encodeTestStream(
        {.width = 1920, .height = 1080, .frames = 240, .keyframeInterval = 120});
    return stream;
}

// Decodes every packet and converts each frame to BGRA the plain way; returns frames per second.
double plainFramesPerSecond() {
    Clock::time_point start;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    // The renderer's own decoder settings, so the ratio shows what the renderer adds around the codec.
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* scaler = nullptr;
    std::vector<std::uint8_t> bgra(1920 * 1080 * 4);
    for (const auto& p : packets()) {
        const auto unit = dunmere::VideoRenderer::makeSampleBuffer(p.data, p.isKeyframe ? &p.parameterSets : nullptr);
        av_new_packet(packet, static_cast<int>(unit->size()));
        std::copy(unit->begin(), unit->end(), packet->data);
        avcodec_send_packet(context, packet);
        av_packet_unref(packet);
        while (avcodec_receive_frame(context, frame) == 0) {
            scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
                                          frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr,
                                          nullptr, nullptr);
            std::uint8_t* planes[4] = {bgra.data()};
            int strides[4] = {frame->width * 4};
            sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
            av_frame_unref(frame);
            // Timed from the first picture, as the renderer is.
            if (&p == &packets().front()) start = Clock::now();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return double(packets().size() - 1) / seconds;
}

// The plain loop on a thread of the renderer's decoding priority.
double baselineFramesPerSecond() {
    kelderin::SerialQueue queue("bench.baseline", kelderin::SerialQueue::Priority::userInteractive);
    std::promise<double> fps;
    queue.post([&fps] { fps.set_value(plainFramesPerSecond()); });
    return fps.get_future().get();
}

// Feeds every packet to a new renderer, each after the last one's picture reached the layer; returns frames
// per second and adds each frame's latency.
double rendererFramesPerSecond(benchmark::State& state, std::vector<double>& latencies) {
    dunmere::VideoRenderer renderer;
    Clock::time_point start;
    for (const auto& packet : packets()) {
        const qint64 before = renderer.layer.image().cacheKey();
        const auto sent = Clock::now();
        if (!renderer.enqueue(packet)) state.SkipWithError("a frame was refused");
        // Frames arrive one after another: wait for this one's picture before the next, asleep in the event
        // loop as a window is (a spinning wait would take a core from the decoder's threads).
        while (renderer.layer.image().cacheKey() == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (&packet == &packets().front()) start = Clock::now();
    }
    return double(packets().size() - 1) / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void enqueueToImage(benchmark::State& state) {
    std::vector<double> latencies;
    std::vector<double> rendererRuns, baselineRuns, ratios, firsts;
    packets();
    bool baselineFirst = true;
    for (auto _ : state) {
        double baselineFps = 0, rendererFps = 0;
        if (baselineFirst) baselineFps = baselineFramesPerSecond();
        rendererFps = rendererFramesPerSecond(state, latencies);
        firsts.push_back(latencies[latencies.size() - packets().size()]);
        if (!baselineFirst) baselineFps = baselineFramesPerSecond();
        baselineFirst = !baselineFirst;
        rendererRuns.push_back(rendererFps);
        baselineRuns.push_back(baselineFps);
        ratios.push_back(baselineFps > 0 ? rendererFps / baselineFps : 0);
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["renderer_fps"] = median(rendererRuns);
    state.counters["baseline_fps"] = median(baselineRuns);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
    state.counters["first_ms"] = median(firsts);
    state.counters["median_ms"] = latencies.empty() ? 0 : latencies[latencies.size() / 2];
    state.counters["p90_ms"] = latencies.empty() ? 0 : latencies[latencies.size() * 9 / 10];
    state.counters["max_ms"] = latencies.empty() ? 0 : latencies.back();
    state.counters["cores"] = std::thread::hardware_concurrency();
}

}  // namespace

BENCHMARK(enqueueToImage)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
