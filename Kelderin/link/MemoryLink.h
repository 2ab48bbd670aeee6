#pragma once

#include "Kelderin/link/ByteLink.h"

#include <atomic>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace kelderin {

// The in-memory link, beside ByteLink as the fake the host and viewer tests drive by hand: it becomes ready,
// fails, receives bytes or ends only when told to, and records what was sent. Two links made by pair() carry
// each other's bytes. Every callback runs on the link's queue (a ManualQueue in tests, so nothing happens
// until it runs).
class MemoryLink : public ByteLink, public std::enable_shared_from_this<MemoryLink> {
public:
    // Two links joined to each other, each ready as soon as started.
    static std::pair<std::shared_ptr<MemoryLink>, std::shared_ptr<MemoryLink>> pair();

    // Report ready as soon as started.
    bool readyOnStart = false;
    // Keep send completions until releaseCompletions(); the bytes of those sends count as unsent until then,
    // as a peer that stopped reading leaves them, and past maxUnsent the link fails as a real one does.
    bool holdCompletions = false;
    // Keep received bytes until resume(), which hands them over as one chunk.
    bool paused = false;
    // Stand in for a link that keeps each send a message of its own (the relay's).
    bool keepsBoundaries = false;
    // What the link reports of its path; none, as the relay's.
    std::optional<LinkTiming> pathTiming;

    void start(std::shared_ptr<Queue> queue, StateHandler onState, ViabilityHandler onViability) override;
    void receive(ReceiveHandler completion) override;
    using ByteLink::send;
    void send(ByteView bytes, SendCompletion completion) override;
    void afterWrites(SendCompletion completion) override;
    void cancel() override;
    bool keepsSendBoundaries() const override { return keepsBoundaries; }
    std::size_t unsent() const override { return unsent_; }
    std::optional<LinkTiming> timing() const override { return pathTiming; }

    // Controls; each takes effect on the link's queue.
    void report(ByteLinkState state);
    void setViable(bool viable);
    void inject(Bytes bytes);
    void end(std::optional<std::string> error);
    // Stops carrying bytes and the end to the other link of the pair.
    void detach() { peer_.reset(); }
    void resume();
    void releaseCompletions();
    bool hasViabilityHandler() const { return bool(onViability_); }
    // A receive waits for bytes: the owner is reading.
    bool receiving() const { return bool(pending_); }

    bool started = false;
    bool cancelled = false;
    std::vector<Bytes> sent;

private:
    void later(std::function<void()> work);
    void deliver();

    std::weak_ptr<MemoryLink> peer_;
    std::shared_ptr<Queue> queue_;
    StateHandler onState_;
    ViabilityHandler onViability_;
    ReceiveHandler pending_;
    std::deque<Bytes> inbound_;
    std::vector<SendCompletion> held_;
    bool ended_ = false;
    bool stalled_ = false;
    std::optional<std::string> error_;
    std::atomic<std::size_t> unsent_ = 0;
};

}  // namespace kelderin
