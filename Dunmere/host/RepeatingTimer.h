#pragma once

#include "Kelderin/base/Queue.h"

#include <functional>
#include <memory>
#include <utility>

namespace dunmere {

// Work run every `seconds` on a queue until cancelled (or dropped): the queues only know one-shot timers.
// Confined to the queue's thread.
class RepeatingTimer : public std::enable_shared_from_this<RepeatingTimer> {
public:
    static std::shared_ptr<RepeatingTimer> start(kelderin::Queue& queue, double seconds, std::function<void()> tick) {
        auto timer = std::shared_ptr<RepeatingTimer>(new RepeatingTimer(queue, seconds, std::move(tick)));
        timer->schedule();
        return timer;
    }
    ~RepeatingTimer() { cancel(); }
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    // No tick runs after this, not even one already due; releases what the work holds.
    void cancel() {
        cancelled_ = true;
        tick_ = nullptr;
        if (auto next = std::exchange(next_, nullptr)) next->cancel();
    }

private:
    RepeatingTimer(kelderin::Queue& queue, double seconds, std::function<void()> tick)
        : queue_(queue), seconds_(seconds), tick_(std::move(tick)) {}

    void schedule() {
        next_ = queue_.postAfter(seconds_, [weak = std::weak_ptr<RepeatingTimer>(weak_from_this())] {
            const auto self = weak.lock();
            if (!self || self->cancelled_) return;
            // A copy: the tick may cancel this timer, which drops the stored work while it runs.
            const auto tick = self->tick_;
            tick();
            if (!self->cancelled_) self->schedule();
        });
    }

    kelderin::Queue& queue_;
    const double seconds_;
    std::function<void()> tick_;
    std::shared_ptr<kelderin::QueueTimer> next_;
    bool cancelled_ = false;
};

}  // namespace dunmere
