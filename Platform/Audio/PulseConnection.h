#pragma once

#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <string>

namespace platform {

// One connection to the sound server (PulseAudio, or PipeWire's PulseAudio server) on a threaded main loop of
// its own. The streams made on it run their callbacks on the loop's thread, with the loop's lock held; every
// other call into libpulse takes that lock (Lock).
class PulseConnection {
public:
    PulseConnection() = default;
    ~PulseConnection() { close(); }
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Starts the loop and waits until the server answers; on failure says why and leaves nothing open.
    bool open(std::string& error);
    // Starts the loop and asks the server without waiting for its answer (the loop's thread talks to it); on a
    // failure at once says why and leaves nothing open.
    bool begin(std::string& error);
    enum class Progress { waiting, ready, failed };
    // With the lock held: where the talk with the server stands.
    Progress progress() const;
    // Ends the connection; its streams must be disconnected first.
    void close();
    bool isOpen() const { return context_ != nullptr; }

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Holds the loop's lock for a scope.
    class Lock {
    public:
        explicit Lock(const PulseConnection& connection) : loop_(connection.loop_) {
            if (loop_) pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() {
            if (loop_) pa_threaded_mainloop_unlock(loop_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // With the lock held: a stream of 32-bit float stereo at the given rate, not yet connected (null on failure).
    pa_stream* newStream(const char* name, std::uint32_t rate);
    // With the lock held: watches the stream's state and waits until it is ready (true) or has failed.
    bool waitUntilReady(pa_stream* stream);
    // Takes the lock, silences the stream's callbacks, disconnects it and lets it go; null stays null.
    void endStream(pa_stream*& stream);
    // "what: the server's reason".
    std::string failure(const char* what) const;

private:
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace platform
