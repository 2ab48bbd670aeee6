#pragma once

#include "Kelderin/link/ByteLink.h"

#include <deque>

namespace testsupport {

// An in-memory link for tests, driven by hand: it becomes ready, fails, receives bytes or ends only when the
// test says so, and records what was sent. Two links made by pair() carry each other's bytes.
// Every callback runs on the link's queue (a ManualQueue in tests, so nothing happens until it runs).
class MemoryLink : public kelderin::ByteLink, public std::enable_shared_from_this<MemoryLink> {
public:
    static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> pair() {
        auto a = std::make_shared<MemoryLink>(), b = std::make_shared<MemoryLink>();
        a->peer_ = b;
        b->peer_ = a;
        a->readyOnStart = b->readyOnStart = true;
        return {a, b};
    }

    // Report ready as soon as started.
    bool readyOnStart = false;
    // Keep send completions until releaseCompletions().
    bool holdCompletions = false;
    // Keep received bytes until resume(), which hands them over as one chunk.
    bool paused = false;

    void start(std::shared_ptr<kelderin::Queue> queue, StateHandler onState, ViabilityHandler onViability) override {
        queue_ = std::move(queue);
        onState_ = std::move(onState);
        onViability_ = std::move(onViability);
        started = true;
        if (readyOnStart) report(kelderin::ByteLinkState::ready);
    }
    void receive(ReceiveHandler completion) override {
        pending_ = std::move(completion);
        later([this] { deliver(); });
    }
    using ByteLink::send;
    void send(kelderin::ByteView bytes, SendCompletion completion) override {
        if (!completion) completion = [] {};
        if (auto peer = peer_.lock(); peer && !cancelled) peer->inject(kelderin::Bytes(bytes.begin(), bytes.end()));
        sent.emplace_back(bytes.begin(), bytes.end());
        if (holdCompletions) held_.push_back(std::move(completion));
        else later(std::move(completion));
    }
    void cancel() override {
        if (cancelled) return;
        cancelled = true;
        if (auto peer = peer_.lock()) peer->later([peer] { peer->end(std::nullopt); });
    }

    // Test controls; each takes effect on the link's queue.
    void report(kelderin::ByteLinkState state) {
        later([this, state] { if (onState_) onState_(state); });
    }
    void setViable(bool viable) {
        later([this, viable] { if (onViability_) onViability_(viable); });
    }
    void inject(kelderin::Bytes bytes) {
        later([this, bytes = std::move(bytes)]() mutable {
            inbound_.push_back(std::move(bytes));
            deliver();
        });
    }
    void end(std::optional<std::string> error) {
        later([this, error] {
            ended_ = true;
            error_ = error;
            deliver();
        });
    }
    // Stops carrying bytes and the end to the other link of the pair.
    void detach() { peer_.reset(); }
    void resume() {
        later([this] {
            paused = false;
            kelderin::Bytes joined;
            for (auto& bytes : inbound_) kelderin::append(joined, bytes);
            inbound_.clear();
            if (!joined.empty()) inbound_.push_back(std::move(joined));
            deliver();
        });
    }
    void releaseCompletions() {
        for (auto& completion : held_) later(std::move(completion));
        held_.clear();
    }
    bool hasViabilityHandler() const { return bool(onViability_); }

    bool started = false;
    bool cancelled = false;
    std::vector<kelderin::Bytes> sent;

private:
    void later(std::function<void()> work) {
        queue_->post([weak = weak_from_this(), work = std::move(work)] {
            if (auto self = weak.lock()) work();
        });
    }
    void deliver() {
        if (!pending_ || paused) return;
        if (!inbound_.empty()) {
            auto bytes = std::move(inbound_.front());
            inbound_.pop_front();
            std::exchange(pending_, nullptr)(std::move(bytes), false, std::nullopt);
        } else if (ended_) {
            std::exchange(pending_, nullptr)(std::nullopt, true, error_);
        }
    }

    std::weak_ptr<MemoryLink> peer_;
    std::shared_ptr<kelderin::Queue> queue_;
    StateHandler onState_;
    ViabilityHandler onViability_;
    ReceiveHandler pending_;
    std::deque<kelderin::Bytes> inbound_;
    std::vector<SendCompletion> held_;
    bool ended_ = false;
    std::optional<std::string> error_;
};

}  // namespace testsupport
