#include "Platform/Audio/PulseConnection.h"

#include <pulse/error.h>

namespace platform {

namespace {

// State callbacks run on the loop's thread; they only wake whoever waits in open() or waitUntilReady().
void wake(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }
void contextChanged(pa_context*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }
void streamChanged(pa_stream*, void* loop) { wake(static_cast<pa_threaded_mainloop*>(loop)); }

}  // namespace

bool PulseConnection::begin(std::string& error) {
    close();
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) {
        error = "Could not make a PulseAudio main loop";
        return false;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Ostrel Host");
    if (!context_) {
        error = "Could not make a PulseAudio context";
        close();
        return false;
    }
    pa_context_set_state_callback(context_, &contextChanged, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = failure("Could not reach the sound server");
        close();
        return false;
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
        error = "Could not start the PulseAudio main loop";
        close();
        return false;
    }
    return true;
}

PulseConnection::Progress PulseConnection::progress() const {
    const pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return Progress::ready;
    return PA_CONTEXT_IS_GOOD(state) ? Progress::waiting : Progress::failed;
}

bool PulseConnection::open(std::string& error) {
    if (!begin(error)) return false;
    bool ready = true;
    {
        Lock lock(*this);
        for (Progress now = progress(); now != Progress::ready; now = progress()) {
            if (now == Progress::failed) {
                error = failure("Could not reach the sound server");
                ready = false;
                break;
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }
    if (!ready) close();
    return ready;
}

void PulseConnection::close() {
    if (loop_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    if (loop_) {
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }
}

pa_stream* PulseConnection::newStream(const char* name, std::uint32_t rate) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    return pa_stream_new(context_, name, &format, &map);
}

bool PulseConnection::waitUntilReady(pa_stream* stream) {
    pa_stream_set_state_callback(stream, &streamChanged, loop_);
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return true;
        if (!PA_STREAM_IS_GOOD(state)) return false;
        pa_threaded_mainloop_wait(loop_);
    }
}

void PulseConnection::endStream(pa_stream*& stream) {
    if (!stream) return;
    Lock lock(*this);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

std::string PulseConnection::failure(const char* what) const {
    return std::string(what) + ": " + pa_strerror(context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN);
}

}  // namespace platform
