#include "Platform/Audio/PulseSoundSource.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace platform {

struct PulseSoundSource::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Deliver deliver;

    // Runs on the main loop's thread, with its lock held.
    static void contextChanged(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<State*>(self)->loop, 0);
    }
    static void streamChanged(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<State*>(self)->loop, 0);
    }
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

    std::string failure(const char* what) const {
        return std::string(what) + ": " + pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN);
    }

    // Tears down whatever was made; the loop's thread must not be holding the lock for us.
    void close() {
        if (loop) pa_threaded_mainloop_lock(loop);
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        if (loop) {
            pa_threaded_mainloop_unlock(loop);
            pa_threaded_mainloop_stop(loop);
            pa_threaded_mainloop_free(loop);
            loop = nullptr;
        }
        deliver = nullptr;
    }
};

PulseSoundSource::PulseSoundSource() : state_(std::make_unique<State>()) {}

PulseSoundSource::~PulseSoundSource() { stop(); }

bool PulseSoundSource::start(Deliver deliver, std::string& error) {
    stop();
    State& s = *state_;
    s.deliver = std::move(deliver);
    s.loop = pa_threaded_mainloop_new();
    if (!s.loop) {
        error = "Could not make a PulseAudio main loop";
        return false;
    }
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "Ostrel Host");
    if (!s.context) {
        error = "Could not make a PulseAudio context";
        s.close();
        return false;
    }
    pa_context_set_state_callback(s.context, &State::contextChanged, &s);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = s.failure("Could not reach the sound server");
        s.close();
        return false;
    }
    pa_threaded_mainloop_lock(s.loop);
    if (pa_threaded_mainloop_start(s.loop) < 0) {
        pa_threaded_mainloop_unlock(s.loop);
        error = "Could not start the PulseAudio main loop";
        s.close();
        return false;
    }
    const auto fail = [&](const char* what) {
        error = s.failure(what);
        pa_threaded_mainloop_unlock(s.loop);
        s.close();
        return false;
    };
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(s.context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return fail("Could not reach the sound server");
        pa_threaded_mainloop_wait(s.loop);
    }

    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, channels};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    s.stream = pa_stream_new(s.context, "Desktop sound", &format, &map);
    if (!s.stream) return fail("Could not make a recording stream");
    pa_stream_set_state_callback(s.stream, &State::streamChanged, &s);
    pa_stream_set_read_callback(s.stream, &State::readable, &s);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = fragmentFrames * channels * sizeof(float);
    // What every output plays, whichever device is the default now.
    if (pa_stream_connect_record(s.stream, "@DEFAULT_MONITOR@", &attributes, PA_STREAM_ADJUST_LATENCY) < 0)
        return fail("Could not record the sound output");
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(s.stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) return fail("Could not record the sound output");
        pa_threaded_mainloop_wait(s.loop);
    }
    pa_threaded_mainloop_unlock(s.loop);
    return true;
}

void PulseSoundSource::stop() { state_->close(); }

}  // namespace platform
