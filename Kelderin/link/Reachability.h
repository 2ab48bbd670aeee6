#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kelderin {

// Whether the machine has a usable network path, for the viability callback of a TCP link.
// Only "disconnected" counts as not viable: a session on the local network lives on while the internet is down.
class Reachability {
public:
    using Watcher = std::function<void(bool viable)>;
    virtual ~Reachability() = default;
    // Calls the watcher on every change, on any thread, until the returned token is released.
    virtual std::shared_ptr<void> watch(Watcher watcher) = 0;

    // Qt's network information, when a backend for this machine loads; otherwise nothing
    // (and links then report no viability changes). Call on the main thread.
    static std::shared_ptr<Reachability> system();
};

// Set by hand, for tests.
class ManualReachability final : public Reachability {
public:
    std::shared_ptr<void> watch(Watcher watcher) override;
    void set(bool viable);

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Watcher>> watchers_;
};

}  // namespace kelderin
