#include "Kelderin/link/MemoryLink.h"

namespace kelderin {

std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> MemoryLink::pair() {
    auto a = std::make_shared<MemoryLink>(), b = std::make_shared<MemoryLink>();
    a->peer_ = b;
    b->peer_ = a;
    a->readyOnStart = b->readyOnStart = true;
    return {a, b};
}

void MemoryLink::start(std::shared_ptr<Queue> queue, StateHandler onState, ViabilityHandler onViability) {
    queue_ = std::move(queue);
    onState_ = std::move(onState);
    onViability_ = std::move(onViability);
    started = true;
    if (readyOnStart) report(ByteLinkState::ready);
}

void MemoryLink::receive(ReceiveHandler completion) {
    pending_ = std::move(completion);
    later([this] { deliver(); });
}

void MemoryLink::send(ByteView bytes, SendCompletion completion) {
    if (!completion) completion = [] {};
    if (stalled_) return later(std::move(completion));
    if (holdCompletions && unsent_ + bytes.size() > maxUnsent) {
        // What a real link does when its peer stops reading: the held bytes are given up and the link fails.
        stalled_ = true;
        unsent_ = 0;
        releaseCompletions();
        later(std::move(completion));
        end(std::string(stalledText));
        return report(ByteLinkState::failed);
    }
    if (auto peer = peer_.lock(); peer && !cancelled) peer->inject(Bytes(bytes.begin(), bytes.end()));
    sent.emplace_back(bytes.begin(), bytes.end());
    if (holdCompletions) {
        held_.push_back(std::move(completion));
        unsent_ += bytes.size();
    } else {
        later(std::move(completion));
    }
}

void MemoryLink::afterWrites(SendCompletion completion) {
    // Held sends are written out when their completions are released; this one waits behind them.
    if (holdCompletions && !stalled_ && !held_.empty()) held_.push_back(std::move(completion));
    else later(std::move(completion));
}

void MemoryLink::cancel() {
    if (cancelled) return;
    cancelled = true;
    if (auto peer = peer_.lock()) peer->later([peer] { peer->end(std::nullopt); });
}

void MemoryLink::report(ByteLinkState state) {
    later([this, state] { if (onState_) onState_(state); });
}

void MemoryLink::setViable(bool viable) {
    later([this, viable] { if (onViability_) onViability_(viable); });
}

void MemoryLink::inject(Bytes bytes) {
    later([this, bytes = std::move(bytes)]() mutable {
        inbound_.push_back(std::move(bytes));
        deliver();
    });
}

void MemoryLink::end(std::optional<std::string> error) {
    later([this, error = std::move(error)] {
        ended_ = true;
        error_ = error;
        deliver();
    });
}

void MemoryLink::resume() {
    later([this] {
        paused = false;
        Bytes joined;
        for (auto& bytes : inbound_) append(joined, bytes);
        inbound_.clear();
        if (!joined.empty()) inbound_.push_back(std::move(joined));
        deliver();
    });
}

void MemoryLink::releaseCompletions() {
    for (auto& completion : held_) later(std::move(completion));
    held_.clear();
    unsent_ = 0;
}

void MemoryLink::later(std::function<void()> work) {
    queue_->post([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock()) work();
    });
}

void MemoryLink::deliver() {
    if (!pending_ || paused) return;
    if (!inbound_.empty()) {
        auto bytes = std::move(inbound_.front());
        inbound_.pop_front();
        std::exchange(pending_, nullptr)(std::move(bytes), false, std::nullopt);
    } else if (ended_) {
        std::exchange(pending_, nullptr)(std::nullopt, true, error_);
    }
}

}  // namespace kelderin
