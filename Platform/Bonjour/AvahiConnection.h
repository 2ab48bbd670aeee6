#pragma once

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>

#include <memory>

namespace platform {

// One client of the Avahi daemon on a poll thread of its own: the binding the publisher, the browser and the
// resolver share. Avahi calls back on that thread with the poll's lock held (also once from open, before it
// returns); anyone else who touches the client takes lock() first.
class AvahiConnection {
public:
    // Nothing, with Avahi's error code in `error`, when the client cannot be made or its thread cannot start.
    static std::unique_ptr<AvahiConnection> open(AvahiClientFlags flags, AvahiClientCallback callback, void* context,
                                                 int& error);
    // Stops the thread first, so no callback runs while the client (and everything made on it) is freed.
    ~AvahiConnection();
    AvahiConnection(const AvahiConnection&) = delete;
    AvahiConnection& operator=(const AvahiConnection&) = delete;

    AvahiClient* client() const { return client_; }
    // With lock() held: replaces a client the daemon dropped (and everything made on it) with a new one on the
    // same thread; false, with Avahi's error code in `error`, when it cannot be made.
    bool renew(AvahiClientFlags flags, AvahiClientCallback callback, void* context, int& error);
    void lock() { avahi_threaded_poll_lock(poll_); }
    void unlock() { avahi_threaded_poll_unlock(poll_); }

private:
    AvahiConnection() = default;

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
};

}  // namespace platform
