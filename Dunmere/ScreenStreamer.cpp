#include "Dunmere/ScreenStreamer.h"

#include "Dunmere/capture/Packetizer.h"
#include "Dunmere/capture/SoundCapture.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Heap.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/channels/AdaptiveQuality.h"
#include "Platform/Audio/PulseSoundSource.h"
#include "Platform/Capture/X11Capturer.h"

#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

namespace dunmere {

using kelderin::AdaptiveQuality;
using kelderin::QueueTimer;
using platform::Picture;

namespace {

Q_LOGGING_CATEGORY(lcSound, "ostrel.sound")

constexpr double statsInterval = 0.2;
constexpr int ticksPerAdaptation = 5;
// The longest stretch between keyframes while frames flow, in microseconds.
constexpr std::int64_t keyframeInterval = 2'000'000;

}  // namespace

// Everything the queued work needs. Held by the streamer; queued work holds it weakly, apart from the one
// teardown stop queues, which frees the capture parts on the capture queue and then flushes and frees the
// encoder on the encode queue.
struct ScreenStreamer::Core : std::enable_shared_from_this<ScreenStreamer::Core> {
    explicit Core(Parts p) : parts(std::move(p)) {}

    Parts parts;

    // Shared with the main thread.
    std::mutex mutex;
    bool stopped = false;
    std::shared_ptr<QueueTimer> captureTimer;
    std::shared_ptr<QueueTimer> statsTimer;
    std::shared_ptr<QueueTimer> keyframeTimer;
    std::atomic<bool> cursorVisible{true};

    // Copied from the streamer at start, before the capture queue sees them; read there only.
    int maxFrameRate = 30;
    bool tenBit = false;
    std::function<bool()> canSend;
    std::function<void(kelderin::VideoPacket)> onPacket;
    std::function<void(std::string)> onStopped;
    std::function<void(kelderin::MacSound::Frame)> onSound;

    // A frame for the encoder.
    struct Frame {
        Picture picture;
        std::int64_t micros = 0;
        bool keyframe = false;
    };
    // The frame handed to the encode queue and not yet taken by it; a newer one takes its place (and its
    // keyframe flag).
    std::mutex waitingMutex;
    std::optional<Frame> waiting;
    // The time of the newest keyframe that came out of the encoder (one may come unasked, after a retune).
    std::atomic<std::int64_t> lastEncodedKeyframe{std::numeric_limits<std::int64_t>::min()};

    // Capture queue only.
    struct Held {
        Picture picture;
        std::int64_t micros = 0;
    };
    bool running = false;
    std::unique_ptr<platform::ScreenSource> source;
    bool sourceCursor = true;
    std::optional<Held> held;
    // The newest captured picture, encoded again when a keyframe is asked for on a still screen.
    Picture lastPicture;
    std::int64_t sentThisSecond = 0;
    std::int64_t skippedThisSecond = 0;
    std::int64_t statsTick = 0;
    bool forceKeyframe = false;
    std::optional<std::int64_t> lastKeyframe;
    AdaptiveQuality adaptive{AdaptiveQuality::startBitRate};
    int rate = 30;  // frames captured per second
    // Deadlines count from an origin, so they do not drift: capture n falls at captureOrigin + n / rate.
    double captureOrigin = 0;
    std::int64_t capturesSinceOrigin = 0;
    double statsOrigin = 0;

    // Made at start on the capture queue, which then only converts with it; it encodes on the encode queue,
    // which also frees it.
    std::unique_ptr<platform::VideoEncoder> encoder;
    // Encode queue only, after start.
    std::optional<Packetizer> packetizer;

    // Audio queue only.
    std::optional<SoundCapture> sound;
    std::unique_ptr<platform::SoundSource> soundSource;

    bool isStopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }

    StartOutcome begin(std::optional<std::uint32_t> display, int maxPixelWidth);
    void captureTick(const std::weak_ptr<Core>& self);
    void statsTickRun(const std::weak_ptr<Core>& self);
    void scheduleCapture(const std::weak_ptr<Core>& self);
    void scheduleStats(const std::weak_ptr<Core>& self);
    void submit(Picture picture, std::int64_t micros);
    void encode(const Picture& picture, std::int64_t micros);
    void encodeWaiting();
    void sendPacket(const platform::VideoEncoder::Output& output);
    void keyframeAsked(const std::weak_ptr<Core>& self);
    // Runs work where the encoder lives: on the encode queue, or at once without one.
    void onEncoder(std::function<void(Core&)> work);
    bool encoderBusy() {
        std::lock_guard lock(waitingMutex);
        return waiting.has_value();
    }
    void adapt();
    void end(const std::string& error);
    void teardown();
    void startSound(const std::weak_ptr<Core>& self);
    void stopSound();
};

void ScreenStreamer::Core::startSound(const std::weak_ptr<Core>& self) {
    auto encoder = parts.makeSoundEncoder();
    if (!encoder) {
        qCWarning(lcSound) << "The stream has no sound: libfdk-aac (Debian's libfdk-aac2) is not installed or "
                              "cannot make an AAC-ELD encoder";
        return;
    }
    sound.emplace(std::move(encoder), *parts.clock, onSound);
    if (!parts.makeSoundSource) return;
    soundSource = parts.makeSoundSource();
    // The sound server's thread splits each block into planes; the audio queue encodes it.
    auto deliver = [self, queue = parts.audioQueue](const platform::SoundSource::Block& block) {
        auto buffer = SoundCapture::pcmBuffer(block);
        if (!buffer) return;
        queue->post([self, buffer = std::move(*buffer)] {
            auto core = self.lock();
            if (core && core->sound) core->sound->encode(buffer);
        });
    };
    std::string error = "no sound source";
    if (!soundSource || !soundSource->start(std::move(deliver), error)) {
        qCWarning(lcSound) << "The stream has no sound:" << error.c_str();
        soundSource.reset();
    }
}

void ScreenStreamer::Core::stopSound() {
    if (soundSource) soundSource->stop();
    soundSource.reset();
    sound.reset();
}

ScreenStreamer::StartOutcome ScreenStreamer::Core::begin(std::optional<std::uint32_t> display, int maxPixelWidth) {
    const std::optional<platform::Monitor> chosen = chooseDisplay(parts.capturer->monitors(), display);
    if (!chosen) return {std::nullopt, noDisplayText};
    // X11 has no points: a monitor's size in points is its size in pixels.
    const Size size = captureSize(chosen->width, chosen->height, chosen->width, maxPixelWidth);
    try {
        sourceCursor = cursorVisible.load();
        source = parts.capturer->open(*chosen, sourceCursor);
    } catch (const platform::CaptureError& error) {
        return {std::nullopt, error.what()};
    }
    try {
        encoder = parts.makeEncoder({size.width, size.height, tenBit, adaptive.bitRate, maxFrameRate});
    } catch (const platform::EncoderError& error) {
        source.reset();
        return {std::nullopt, encoderFailedText(error.status())};
    }
    packetizer.emplace(encoder->isHEVC());
    forceKeyframe = true;
    running = true;
    rate = std::max(1, maxFrameRate);
    captureOrigin = statsOrigin = parts.clock->monotonic();
    return {Started{size.width, size.height, chosen->id}, {}};
}

void ScreenStreamer::Core::scheduleCapture(const std::weak_ptr<Core>& self) {
    const double now = parts.clock->monotonic();
    double next = captureOrigin + double(++capturesSinceOrigin) / rate;
    if (next < now) {
        // After a stall, skip the beats that passed rather than catching up with a burst, and stay on the beat:
        // counting again from now would put every later capture late by the stall.
        capturesSinceOrigin = static_cast<std::int64_t>(std::floor((now - captureOrigin) * rate)) + 1;
        next = captureOrigin + double(capturesSinceOrigin) / rate;
    }
    std::lock_guard lock(mutex);
    if (stopped) return;
    captureTimer = parts.captureQueue->postAfter(next - now, [self] {
        if (auto core = self.lock()) core->captureTick(self);
    });
}

void ScreenStreamer::Core::scheduleStats(const std::weak_ptr<Core>& self) {
    const double now = parts.clock->monotonic();
    std::lock_guard lock(mutex);
    if (stopped) return;
    const double next = statsOrigin + double(statsTick + 1) * statsInterval;
    statsTimer = parts.captureQueue->postAfter(std::max(0.0, next - now), [self] {
        if (auto core = self.lock()) core->statsTickRun(self);
    });
}

void ScreenStreamer::Core::captureTick(const std::weak_ptr<Core>& self) {
    if (!running) return;
    const bool wantCursor = cursorVisible.load();
    if (wantCursor != sourceCursor) {
        sourceCursor = wantCursor;
        source->setCursorVisible(wantCursor);
    }
    if (encoderBusy()) {
        // The encoder is a frame behind: grabbing now would only replace the frame that waits.
        scheduleCapture(self);
        return;
    }
    const std::int64_t micros = static_cast<std::int64_t>(timestampMicros(parts.clock->monotonic()));
    std::optional<platform::ScreenImage> image;
    try {
        image = source->grab();
    } catch (const platform::CaptureError& error) {
        end(error.what());
        return;
    }
    if (image) {
        if (Picture picture = encoder->convert(*image)) {
            lastPicture = picture;
            submit(std::move(picture), micros);
        }
    }
    scheduleCapture(self);
}

void ScreenStreamer::Core::submit(Picture picture, std::int64_t micros) {
    if (canSend && !canSend()) {
        ++skippedThisSecond;
        held = Held{std::move(picture), micros};
        return;
    }
    held.reset();
    ++sentThisSecond;
    encode(picture, micros);
}

void ScreenStreamer::Core::encode(const Picture& picture, std::int64_t micros) {
    if (!running) return;
    if (lastKeyframe) lastKeyframe = std::max(*lastKeyframe, lastEncodedKeyframe.load());
    const bool keyframe = forceKeyframe || !lastKeyframe || micros - *lastKeyframe >= keyframeInterval;
    forceKeyframe = false;
    if (keyframe) lastKeyframe = micros;
    bool post = false;
    {
        std::lock_guard lock(waitingMutex);
        post = !waiting;
        // A frame still waiting is replaced by the newer one, which then carries its keyframe.
        const bool replacedKeyframe = waiting && waiting->keyframe;
        waiting = Frame{picture, micros, keyframe || replacedKeyframe};
    }
    if (!parts.encodeQueue) return encodeWaiting();
    if (!post) return;
    parts.encodeQueue->post([weak = weak_from_this()] {
        if (auto core = weak.lock()) core->encodeWaiting();
    });
}

void ScreenStreamer::Core::encodeWaiting() {
    std::optional<Frame> frame;
    {
        std::lock_guard lock(waitingMutex);
        frame.swap(waiting);
    }
    if (!frame || !encoder) return;
    encoder->encode(frame->picture, frame->micros, frame->keyframe,
                    [this](const platform::VideoEncoder::Output& output) { sendPacket(output); });
}

void ScreenStreamer::Core::sendPacket(const platform::VideoEncoder::Output& output) {
    if (output.isKeyframe && output.micros > lastEncodedKeyframe.load()) lastEncodedKeyframe = output.micros;
    if (!onPacket) return;
    const auto micros = static_cast<std::uint64_t>(std::max<std::int64_t>(0, output.micros));
    if (auto packet = packetizer->packet(output.annexB, output.isKeyframe, micros)) onPacket(std::move(*packet));
}

void ScreenStreamer::Core::keyframeAsked(const std::weak_ptr<Core>& self) {
    forceKeyframe = true;
    if (!running) return;
    // Capture is damage-driven: on a still screen no frame would come to carry the keyframe. When none has
    // come within one capture interval, the last picture goes again.
    std::lock_guard lock(mutex);
    if (stopped) return;
    if (keyframeTimer) keyframeTimer->cancel();
    keyframeTimer = parts.captureQueue->postAfter(1.0 / rate, [self] {
        auto core = self.lock();
        if (!core || !core->running || !core->forceKeyframe || core->held || !core->lastPicture) return;
        core->submit(core->lastPicture,
                     static_cast<std::int64_t>(timestampMicros(core->parts.clock->monotonic())));
    });
}

void ScreenStreamer::Core::statsTickRun(const std::weak_ptr<Core>& self) {
    if (!running) return;
    ++statsTick;
    if (statsTick % ticksPerAdaptation == 0) adapt();
    if (held && (!canSend || canSend())) {
        Held frame = std::move(*held);
        held.reset();
        encode(frame.picture, frame.micros);
    }
    scheduleStats(self);
}

void ScreenStreamer::Core::adapt() {
    const bool changed = adaptive.update(sentThisSecond, skippedThisSecond);
    sentThisSecond = 0;
    skippedThisSecond = 0;
    if (!changed || !encoder) return;
    const std::int64_t bitRate = adaptive.bitRate;
    onEncoder([bitRate](Core& core) {
        if (core.encoder) core.encoder->setBitRate(bitRate, AdaptiveQuality::frameRate(bitRate));
    });
    // The capture timer runs on this queue, so the new rate applies from its next tick.
    const int newRate = captureRate(bitRate, maxFrameRate);
    if (newRate != rate) {
        captureOrigin += double(capturesSinceOrigin) / rate;
        capturesSinceOrigin = 0;
        rate = newRate;
    }
}

void ScreenStreamer::Core::end(const std::string& error) {
    {
        std::lock_guard lock(mutex);
        if (captureTimer) captureTimer->cancel();
        if (statsTimer) statsTimer->cancel();
        if (keyframeTimer) keyframeTimer->cancel();
    }
    running = false;
    held.reset();
    lastPicture.reset();
    if (onStopped) onStopped(error);
}

void ScreenStreamer::Core::onEncoder(std::function<void(Core&)> work) {
    if (!parts.encodeQueue) return work(*this);
    parts.encodeQueue->post([weak = weak_from_this(), work = std::move(work)] {
        if (auto core = weak.lock()) work(*core);
    });
}

void ScreenStreamer::Core::teardown() {
    running = false;
    held.reset();
    lastPicture.reset();
    source.reset();
    // Behind the frame that may still wait for it: that one is encoded, then what the encoder holds comes out.
    auto finish = [](Core& core) {
        core.encodeWaiting();
        if (core.encoder) core.encoder->flush([&core](const platform::VideoEncoder::Output& output) { core.sendPacket(output); });
        core.encoder.reset();
        kelderin::Heap::returnFreed();
    };
    if (!parts.encodeQueue) return finish(*this);
    parts.encodeQueue->post([core = shared_from_this(), finish] { finish(*core); });
}

namespace {
// Capture, encoding and sound are what the person at the phone waits for frame by frame.
constexpr auto interactive = kelderin::SerialQueue::Priority::userInteractive;
}  // namespace

std::string ScreenStreamer::encoderFailedText(int status) {
    return "Video encoder failed (" + std::to_string(status) + ")";
}

ScreenStreamer::ScreenStreamer()
    : ScreenStreamer(Parts{std::make_shared<kelderin::SerialQueue>("farlink.capture", interactive),
                           std::make_shared<kelderin::SerialQueue>("farlink.audio", interactive),
                           kelderin::Queue::sharedMain(),
                           &kelderin::Clock::system(), std::make_shared<platform::X11Capturer>(),
                           [](const platform::VideoEncoder::Settings& settings) {
                               return platform::makeVideoEncoder(settings);
                           },
                           platform::SoundEncoder::factory(),
                           [] { return std::make_unique<platform::PulseSoundSource>(); },
                           std::make_shared<kelderin::SerialQueue>("farlink.encode", interactive)}) {
    kelderin::Heap::tuneForLargeBuffers();
}

ScreenStreamer::ScreenStreamer(Parts parts) : core_(std::make_shared<Core>(std::move(parts))) {}

ScreenStreamer::~ScreenStreamer() { stop(); }

void ScreenStreamer::start(std::optional<std::uint32_t> display, int maxPixelWidth,
                           std::function<void(StartOutcome)> done) {
    core_->maxFrameRate = maxFrameRate;
    core_->tenBit = tenBit;
    core_->canSend = canSend;
    core_->onPacket = onPacket;
    core_->onStopped = onStopped;
    core_->onSound = onSound;
    std::weak_ptr<Core> weak = core_;
    if (onSound && core_->parts.makeSoundEncoder) {
        core_->parts.audioQueue->post([weak] {
            auto core = weak.lock();
            if (core && !core->isStopped()) core->startSound(weak);
        });
    }
    core_->parts.captureQueue->post([weak, display, maxPixelWidth, done = std::move(done)] {
        auto core = weak.lock();
        if (!core) return;
        StartOutcome outcome = core->isStopped() ? StartOutcome{std::nullopt, "The stream was stopped"}
                                                 : core->begin(display, maxPixelWidth);
        if (outcome.started) {
            // The first grab at once, the first 200 ms tick a tick later.
            std::lock_guard lock(core->mutex);
            if (!core->stopped) {
                core->captureTimer = core->parts.captureQueue->postAfter(0, [weak] {
                    if (auto c = weak.lock()) c->captureTick(weak);
                });
            }
        }
        if (outcome.started) core->scheduleStats(weak);
        if (done) core->parts.mainQueue->post([done, outcome = std::move(outcome)] { done(outcome); });
    });
}

void ScreenStreamer::stop() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopped) return;
        core_->stopped = true;
        if (core_->captureTimer) core_->captureTimer->cancel();
        if (core_->statsTimer) core_->statsTimer->cancel();
        if (core_->keyframeTimer) core_->keyframeTimer->cancel();
    }
    core_->parts.audioQueue->post([core = core_] { core->stopSound(); });
    core_->parts.captureQueue->post([core = core_] { core->teardown(); });
}

void ScreenStreamer::handleAudio(kelderin::PcmBuffer buffer) {
    std::weak_ptr<Core> weak = core_;
    core_->parts.audioQueue->post([weak, buffer = std::move(buffer)] {
        auto core = weak.lock();
        if (core && core->sound) core->sound->encode(buffer);
    });
}

void ScreenStreamer::requestKeyframe() {
    std::weak_ptr<Core> weak = core_;
    core_->parts.captureQueue->post([weak] {
        if (auto core = weak.lock()) core->keyframeAsked(weak);
    });
}

ScreenStreamer::Counters ScreenStreamer::counters() const {
    return {core_->sentThisSecond, core_->skippedThisSecond, core_->held.has_value(), core_->adaptive.bitRate,
            core_->rate};
}

void ScreenStreamer::setCursorVisible(bool visible) { core_->cursorVisible.store(visible); }

std::vector<kelderin::DisplayInfo> ScreenStreamer::displays() {
    platform::X11Capturer capturer;
    return displays(capturer);
}

std::vector<kelderin::DisplayInfo> ScreenStreamer::displays(platform::ScreenCapturer& capturer) {
    std::vector<kelderin::DisplayInfo> list;
    for (const platform::Monitor& m : capturer.monitors()) list.push_back({m.id, m.name, m.width, m.height, m.isMain});
    return list;
}

std::optional<platform::Monitor> ScreenStreamer::chooseDisplay(const std::vector<platform::Monitor>& monitors,
                                                               std::optional<std::uint32_t> display) {
    if (monitors.empty()) return std::nullopt;
    auto main = std::find_if(monitors.begin(), monitors.end(), [](const auto& m) { return m.isMain; });
    if (display) {
        auto wanted = std::find_if(monitors.begin(), monitors.end(), [&](const auto& m) { return m.id == *display; });
        if (wanted != monitors.end()) return *wanted;
    }
    if (main != monitors.end()) return *main;
    return monitors.front();
}

ScreenStreamer::Size ScreenStreamer::captureSize(double pointsWidth, double pointsHeight, double nativeWidth,
                                                 int maxPixelWidth) {
    const double width = std::min({1920.0, nativeWidth, std::max(640.0, double(maxPixelWidth))});
    const double height = pointsWidth > 0 ? std::round(pointsHeight * width / pointsWidth) : 0;
    auto even = [](double value) {
        const auto whole = static_cast<int>(std::clamp(value, 0.0, 1.0e6));
        // A picture needs at least one 2x2 block of chroma.
        return std::max(2, whole - whole % 2);
    };
    return {even(width), even(height)};
}

int ScreenStreamer::captureRate(std::int64_t bitRate, int maxFrameRate) {
    return AdaptiveQuality::frameRate(bitRate) * (maxFrameRate < 30 ? 1 : maxFrameRate / 30);
}

}  // namespace dunmere
