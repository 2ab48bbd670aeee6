#pragma once

#include "Kelderin/base/Queue.h"
#include "Platform/Accessibility/Accessibility.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>

namespace dunmere {

// Runs long accessibility walks (named controls, menus) on a thread of their own, with an accessibility connection
// made on that thread, so an application that answers slowly cannot freeze the main thread: the caller waits at
// most its deadline, and a walk it gave up on is told to stop and presses nothing.
class AccessibilityThread {
public:
    // None when the desktop has no accessibility (no accessibility bus, no X server).
    using Factory = std::function<std::unique_ptr<platform::Accessibility>()>;

    // The factory runs on the walk thread at the first walk, and again at later walks for as long as it made none.
    explicit AccessibilityThread(Factory factory);
    ~AccessibilityThread();

    // Makes the connection now, without waiting, so the first walk does not spend its deadline connecting.
    void prepare() {
        post([this] { accessibility(); });
    }

    // The walk's result; `withoutAccessibility` when there is no accessibility to walk, and none when the caller
    // gave up waiting.
    template <typename T>
    std::optional<T> run(std::chrono::milliseconds deadline,
                         std::function<T(platform::Accessibility&, std::stop_token)> walk,
                         std::optional<T> withoutAccessibility = std::nullopt) {
        auto promise = std::make_shared<std::promise<std::optional<T>>>();
        auto result = promise->get_future();
        auto stop = std::make_shared<std::stop_source>();
        post([this, promise, stop, walk = std::move(walk), withoutAccessibility = std::move(withoutAccessibility)] {
            if (stop->stop_requested()) return;
            platform::Accessibility* made = accessibility();
            promise->set_value(made ? std::optional<T>(walk(*made, stop->get_token())) : withoutAccessibility);
        });
        if (result.wait_for(deadline) != std::future_status::ready) {
            stop->request_stop();
            return std::nullopt;
        }
        return result.get();
    }

private:
    void post(kelderin::Queue::Work work);
    platform::Accessibility* accessibility();

    Factory factory_;
    std::unique_ptr<platform::Accessibility> accessibility_;  // made, used and destroyed on the queue's thread
    std::unique_ptr<kelderin::SerialQueue> queue_;
};

}  // namespace dunmere
