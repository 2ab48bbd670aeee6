#pragma once

#include "Kelderin/base/Queue.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kelderin {

// A share of a target queue that many items use side by side (a WorkerPool): at most `limit` items of the lane are
// on the target at once, the rest wait here in the order posted. The work of one file system goes through a lane
// of its own, so a mount that stops answering holds at most `limit` of the pool's threads and the work of every
// other file system still finds one. Items of one lane may run side by side; a lane of limit 1 runs them in order.
//
// An item posted to the target holds the lane, so a lane lives while work of it is under way; work still waiting
// when the last holder lets go is dropped.
class Lane final : public Queue, public std::enable_shared_from_this<Lane> {
public:
    static std::shared_ptr<Lane> create(std::string label, std::shared_ptr<Queue> target, std::size_t limit);
    // The one lane named `key` on `target` that every caller gets while any holds it or work of it is under way,
    // so the bound holds for all of them together.
    static std::shared_ptr<Lane> shared(const std::shared_ptr<Queue>& target, const std::string& key,
                                        std::size_t limit);

    void post(Work work) override;
    // The timer falls due on the target and its work then takes its turn in the lane.
    std::shared_ptr<QueueTimer> postAfter(double seconds, Work work) override;
    bool isCurrent() const override;
    std::string label() const override { return label_; }

    // Items on the target now, and items waiting for their turn.
    std::size_t running() const;
    std::size_t waiting() const;

private:
    Lane(std::string label, std::shared_ptr<Queue> target, std::size_t limit)
        : label_(std::move(label)), target_(std::move(target)), limit_(limit < 1 ? 1 : limit) {}
    void dispatch(Work work);
    void run(Work& work);

    const std::string label_;
    const std::shared_ptr<Queue> target_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::deque<Work> waiting_;
    std::size_t running_ = 0;
};

}  // namespace kelderin
