#include "Platform/Audio/PulseSoundOutput.h"

#include "Kelderin/channels/MacSound.h"
#include "Platform/Audio/PulseConnection.h"

#include <algorithm>

namespace platform {

namespace {

constexpr std::uint32_t rate = kelderin::MacSound::sampleRate;
constexpr std::uint32_t channels = kelderin::MacSound::channels;
static_assert(channels == 2, "the server's stream is stereo");
constexpr std::uint32_t frameBytes = channels * sizeof(float);
constexpr std::uint32_t bytesFor(std::uint32_t ms) { return rate * ms / 1000 * frameBytes; }
// What the server asks to be kept ahead of the speaker; it also sets how far ahead the sink renders (a quarter).
constexpr std::uint32_t targetMs = 60;

}  // namespace

struct PulseSoundOutput::State {
    PulseConnection connection;
    pa_stream* stream = nullptr;
    std::int64_t written = 0;  // frames since start
    // A start is under way, begun then.
    bool starting = false;
    std::chrono::steady_clock::time_point startedAt;

    void close() {
        connection.endStream(stream);
        connection.close();
        written = 0;
        starting = false;
    }

    // With the lock held. Before the first timing update the server has played nothing we know of.
    std::int64_t played() const {
        pa_usec_t usec = 0;
        if (pa_stream_get_time(stream, &usec) < 0) return 0;
        return std::min<std::int64_t>(written, std::int64_t(usec * rate / 1'000'000));
    }
};

PulseSoundOutput::PulseSoundOutput(std::string device)
    : device_(std::move(device)), state_(std::make_unique<State>()) {}

PulseSoundOutput::~PulseSoundOutput() { stop(); }

bool PulseSoundOutput::start() {
    if (isRunning()) return true;
    State& s = *state_;
    const auto now = std::chrono::steady_clock::now();
    if (!s.starting) {
        stop();
        // The player asks again with every packet: a server that is not there is asked again only now and then.
        if (now < retryAfter_) return false;
        retryAfter_ = now + retryInterval;
        std::string error;
        if (!s.connection.begin(error)) return false;
        s.starting = true;
        s.startedAt = now;
    }
    const Progress progress = advance();
    if (progress == Progress::running) {
        s.starting = false;
        retryAfter_ = {};
        return true;
    }
    // A server that accepted and never answers is given up on like one that said no.
    if (progress == Progress::failed || now - s.startedAt >= answerTimeout) s.close();
    return false;
}

PulseSoundOutput::Progress PulseSoundOutput::advance() {
    State& s = *state_;
    PulseConnection::Lock lock(s.connection);
    switch (s.connection.progress()) {
    case PulseConnection::Progress::waiting: return Progress::waiting;
    case PulseConnection::Progress::failed: return Progress::failed;
    case PulseConnection::Progress::ready: break;
    }
    if (!s.stream) {
        s.stream = s.connection.newStream("Remote sound", rate);
        if (!s.stream) return Progress::failed;
        // The cushion is the stream's pre-buffer: after running dry it waits for that much again rather than
        // playing each late packet alone between gaps. The queue bound is the server's too, so a write that
        // fits here always fits there.
        pa_buffer_attr attributes;
        attributes.maxlength = bytesFor(queueMs);
        attributes.tlength = bytesFor(targetMs);
        attributes.prebuf = bytesFor(cushionMs);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                             PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(s.stream, device_.empty() ? nullptr : device_.c_str(), &attributes, flags,
                                       nullptr, nullptr) < 0)
            return Progress::failed;
    }
    const pa_stream_state_t state = pa_stream_get_state(s.stream);
    if (state == PA_STREAM_READY) return Progress::running;
    return PA_STREAM_IS_GOOD(state) ? Progress::waiting : Progress::failed;
}

bool PulseSoundOutput::isRunning() const {
    if (!state_->stream || state_->starting) return false;
    PulseConnection::Lock lock(state_->connection);
    return PA_STREAM_IS_GOOD(pa_stream_get_state(state_->stream));
}

bool PulseSoundOutput::isStarting() const { return state_->starting; }

std::uint32_t PulseSoundOutput::write(const kelderin::PcmBuffer& buffer) {
    State& s = *state_;
    if (!s.stream || s.starting || buffer.frameLength() == 0 || buffer.channelCount() == 0) return 0;
    PulseConnection::Lock lock(s.connection);
    // What the server holds is at most what was written and not yet heard.
    const std::int64_t room = std::int64_t(bytesFor(queueMs) / frameBytes) - (s.written - s.played());
    std::uint32_t frames = std::uint32_t(std::clamp<std::int64_t>(room, 0, buffer.frameLength()));
    if (frames == 0) return 0;
    // Interleave straight into the server's memory.
    void* memory = nullptr;
    std::size_t bytes = std::size_t(frames) * frameBytes;
    if (pa_stream_begin_write(s.stream, &memory, &bytes) < 0 || !memory) return 0;
    frames = std::min<std::uint32_t>(frames, std::uint32_t(bytes / frameBytes));
    auto* out = static_cast<float*>(memory);
    for (std::uint32_t c = 0; c < channels; ++c) {
        // A mono buffer plays on both sides.
        const auto samples = buffer.samples(std::min(c, buffer.channelCount() - 1));
        for (std::uint32_t i = 0; i < frames; ++i) out[std::size_t(i) * channels + c] = samples[i];
    }
    if (pa_stream_write(s.stream, memory, std::size_t(frames) * frameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        pa_stream_cancel_write(s.stream);
        return 0;
    }
    s.written += frames;
    return frames;
}

std::int64_t PulseSoundOutput::framesPlayed() const {
    if (!state_->stream || state_->starting) return 0;
    PulseConnection::Lock lock(state_->connection);
    return state_->played();
}

void PulseSoundOutput::stop() { state_->close(); }

}  // namespace platform
