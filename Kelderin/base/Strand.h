#pragma once

#include "Kelderin/base/Queue.h"

#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kelderin {

// A serial queue without a thread of its own: its work runs in order, one item at a time, on a target queue
// that many strands may share, and it can move to another target from inside itself. A connection nobody
// knows yet thus shakes hands on a thread it shares with every other stranger, and takes a thread of its own
// once it is known, keeping the order of its work and its timers across the move.
//
// Work still pending when the strand is destroyed is dropped, as a serial queue drops it.
class Strand final : public Queue, public std::enable_shared_from_this<Strand> {
public:
    static std::shared_ptr<Strand> create(std::string label, std::shared_ptr<Queue> target);

    void post(Work work) override;
    // The timer runs through the strand, on whatever target it has when the timer falls due.
    std::shared_ptr<QueueTimer> postAfter(double seconds, Work work) override;
    bool isCurrent() const override;
    std::string label() const override { return label_; }

    // Called on the strand: work after the item running now runs on `target`, in the order posted.
    void moveTo(std::shared_ptr<Queue> target);
    std::shared_ptr<Queue> target() const;

    // How many items one turn on the target runs before strands sharing it get theirs.
    static constexpr int turn = 16;

private:
    Strand(std::string label, std::shared_ptr<Queue> target) : label_(std::move(label)), target_(std::move(target)) {}
    void schedule(const std::shared_ptr<Queue>& target);
    void drain(const std::shared_ptr<Queue>& target);

    const std::string label_;
    mutable std::mutex mutex_;
    std::shared_ptr<Queue> target_;
    std::deque<Work> work_;
    bool scheduled_ = false;  // a drain is posted to the target or running
};

}  // namespace kelderin
