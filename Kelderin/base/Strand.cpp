#include "Kelderin/base/Strand.h"

#include <utility>

namespace kelderin {

namespace {
// The strand whose work this thread is running, for isCurrent.
thread_local const Strand* runningStrand = nullptr;
}  // namespace

std::shared_ptr<Strand> Strand::create(std::string label, std::shared_ptr<Queue> target) {
    return std::shared_ptr<Strand>(new Strand(std::move(label), std::move(target)));
}

void Strand::post(Work work) {
    std::shared_ptr<Queue> target;
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
        if (scheduled_) return;
        scheduled_ = true;
        target = target_;
    }
    schedule(target);
}

void Strand::schedule(const std::shared_ptr<Queue>& target) {
    // Held weakly: a strand let go of drops its pending work instead of being kept alive by it.
    target->post([weak = weak_from_this(), target] {
        if (auto self = weak.lock()) self->drain(target);
    });
}

void Strand::drain(const std::shared_ptr<Queue>& target) {
    const Strand* outer = std::exchange(runningStrand, this);
    for (int ran = 0;; ++ran) {
        Work work;
        std::shared_ptr<Queue> next;
        {
            std::lock_guard lock(mutex_);
            if (work_.empty()) {
                scheduled_ = false;
                break;
            }
            if (target_ != target || ran == turn) {
                next = target_;  // moved, or the others sharing this target get their turn first
            } else {
                work = std::move(work_.front());
                work_.pop_front();
            }
        }
        if (next) {
            schedule(next);
            break;
        }
        work();
    }
    runningStrand = outer;
}

std::shared_ptr<QueueTimer> Strand::postAfter(double seconds, Work work) {
    auto timer = std::make_shared<QueueTimer>(std::move(work));
    target()->postAfter(seconds, [weak = weak_from_this(), timer] {
        if (timer->isCancelled()) return;
        if (auto self = weak.lock()) self->post([timer] { timer->fire(); });
    });
    return timer;
}

bool Strand::isCurrent() const { return runningStrand == this; }

void Strand::moveTo(std::shared_ptr<Queue> target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
}

std::shared_ptr<Queue> Strand::target() const {
    std::lock_guard lock(mutex_);
    return target_;
}

}  // namespace kelderin
