#include "Platform/Audio/PulseSoundSource.h"

#include "Platform/Audio/PulseConnection.h"

namespace platform {

struct PulseSoundSource::State {
    PulseConnection connection;
    pa_stream* stream = nullptr;
    Deliver deliver;

    // Runs on the main loop's thread, with its lock held.
    static void readable(pa_stream* stream, std::size_t, void* self) {
        auto* state = static_cast<State*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (data missing) carries no samples; it is dropped like a block.
            if (data && state->deliver) {
                Block block;
                block.format = SampleFormat::float32;
                block.interleaved = true;
                block.channels = channels;
                block.rate = rate;
                block.frames = static_cast<std::uint32_t>(bytes / (sizeof(float) * channels));
                block.data = {static_cast<const std::byte*>(data), bytes};
                try {
                    state->deliver(block);
                } catch (...) {
                    // Nothing may unwind through the library; a block that could not be handled is lost.
                }
            }
            pa_stream_drop(stream);
        }
    }

    // Tears down whatever was made; the loop's thread must not be holding the lock for us.
    void close() {
        connection.endStream(stream);
        connection.close();
        deliver = nullptr;
    }
};

PulseSoundSource::PulseSoundSource() : state_(std::make_unique<State>()) {}

PulseSoundSource::~PulseSoundSource() { stop(); }

bool PulseSoundSource::start(Deliver deliver, std::string& error) {
    stop();
    State& s = *state_;
    if (!s.connection.open(error)) return false;
    s.deliver = std::move(deliver);
    const bool recording = [&] {
        PulseConnection::Lock lock(s.connection);
        s.stream = s.connection.newStream("Desktop sound", rate);
        if (!s.stream) {
            error = s.connection.failure("Could not make a recording stream");
            return false;
        }
        pa_stream_set_read_callback(s.stream, &State::readable, &s);
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = fragmentFrames * channels * sizeof(float);
        // What every output plays, whichever device is the default now.
        if (pa_stream_connect_record(s.stream, "@DEFAULT_MONITOR@", &attributes, PA_STREAM_ADJUST_LATENCY) < 0 ||
            !s.connection.waitUntilReady(s.stream)) {
            error = s.connection.failure("Could not record the sound output");
            return false;
        }
        return true;
    }();
    if (!recording) s.close();
    return recording;
}

void PulseSoundSource::stop() { state_->close(); }

}  // namespace platform
