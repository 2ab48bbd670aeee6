#include "Kelderin/base/Lane.h"

#include <map>
#include <utility>

namespace kelderin {

namespace {
// The lane whose item this thread is running, for isCurrent.
thread_local const Lane* runningLane = nullptr;
}  // namespace

std::shared_ptr<Lane> Lane::create(std::string label, std::shared_ptr<Queue> target, std::size_t limit) {
    return std::shared_ptr<Lane>(new Lane(std::move(label), std::move(target), limit));
}

std::shared_ptr<Lane> Lane::shared(const std::shared_ptr<Queue>& target, const std::string& key, std::size_t limit) {
    static std::mutex mutex;
    static auto* lanes = new std::map<std::pair<const Queue*, std::string>, std::weak_ptr<Lane>>();
    std::lock_guard lock(mutex);
    std::erase_if(*lanes, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = (*lanes)[{target.get(), key}];
    if (auto lane = slot.lock()) return lane;
    auto lane = create(target->label() + "/" + key, target, limit);
    slot = lane;
    return lane;
}

void Lane::post(Work work) {
    {
        std::lock_guard lock(mutex_);
        if (running_ >= limit_) {
            waiting_.push_back(std::move(work));
            return;
        }
        ++running_;
    }
    dispatch(std::move(work));
}

void Lane::dispatch(Work work) {
    target_->post([self = shared_from_this(), work = std::move(work)]() mutable { self->run(work); });
}

void Lane::run(Work& work) {
    const Lane* outer = std::exchange(runningLane, this);
    try {
        work();
    } catch (...) {
        // Work must not throw; one that did would otherwise keep its place in the lane for good.
    }
    work = nullptr;
    runningLane = outer;
    Work next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            --running_;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    // The place this item held goes to the next in line.
    dispatch(std::move(next));
}

std::shared_ptr<QueueTimer> Lane::postAfter(double seconds, Work work) {
    auto timer = std::make_shared<QueueTimer>(std::move(work));
    target_->postAfter(seconds, [weak = weak_from_this(), timer] {
        if (timer->isCancelled()) return;
        if (auto self = weak.lock()) self->post([timer] { timer->fire(); });
    });
    return timer;
}

bool Lane::isCurrent() const { return runningLane == this; }

std::size_t Lane::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::size_t Lane::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

}  // namespace kelderin
