#pragma once

#include "Kelderin/link/ByteLink.h"

#include <atomic>
#include <memory>
#include <utility>

namespace testsupport {

// A phone's link that can stop reading as a phone whose Wi-Fi went does: its receives wait, so the TCP
// connection under it fills and the host's writes stall.
class StallingLink final : public kelderin::ByteLink {
public:
    explicit StallingLink(std::shared_ptr<kelderin::ByteLink> inner) : inner_(std::move(inner)) {}
    void start(std::shared_ptr<kelderin::Queue> queue, StateHandler onState, ViabilityHandler onViability) override {
        queue_ = queue;
        inner_->start(std::move(queue), std::move(onState), std::move(onViability));
    }
    void receive(ReceiveHandler completion) override {
        if (!stalled_) return inner_->receive(std::move(completion));
        held_ = std::move(completion);
        holding_ = true;
    }
    using ByteLink::send;
    void send(kelderin::ByteView bytes, SendCompletion completion) override { inner_->send(bytes, std::move(completion)); }
    void send(kelderin::Bytes bytes, SendCompletion completion) override {
        inner_->send(std::move(bytes), std::move(completion));
    }
    void afterWrites(SendCompletion completion) override { inner_->afterWrites(std::move(completion)); }
    void cancel() override { inner_->cancel(); }
    std::size_t unsent() const override { return inner_->unsent(); }

    void stall() {
        queue_->post([this] { stalled_ = true; });
    }
    // The phone waits on a receive it will not get: from here on nothing reaches it.
    bool holding() const { return holding_; }
    void resume() {
        queue_->post([this] {
            stalled_ = false;
            holding_ = false;
            if (held_) inner_->receive(std::exchange(held_, nullptr));
        });
    }

private:
    std::shared_ptr<kelderin::ByteLink> inner_;
    std::shared_ptr<kelderin::Queue> queue_;
    bool stalled_ = false;  // on the link's queue
    ReceiveHandler held_;
    std::atomic<bool> holding_ = false;
};

}  // namespace testsupport
