#pragma once

#include "Kelderin/link/ByteLink.h"

#include <mutex>

namespace testsupport {

// Starts a link on a queue and records, thread-safely, what it reports: states, viability, and the bytes of
// a receive loop that runs until the stream ends. Also notes any callback that ran off the link's queue.
// Make it with std::make_shared: the link's callbacks hold it weakly.
class LinkProbe : public std::enable_shared_from_this<LinkProbe> {
public:
    LinkProbe(std::shared_ptr<kelderin::ByteLink> link, std::shared_ptr<kelderin::Queue> queue)
        : link(std::move(link)), queue(std::move(queue)) {}

    void start(bool withViability = false) {
        std::weak_ptr<LinkProbe> weak = weak_from_this();
        kelderin::ByteLink::ViabilityHandler onViability;
        if (withViability) onViability = [weak](bool viable) {
            if (auto self = weak.lock()) self->record([&] { self->viability_.push_back(viable); });
        };
        link->start(queue, [weak](kelderin::ByteLinkState state) {
            auto self = weak.lock();
            if (!self) return;
            self->record([&] { self->states_.push_back(state); });
            if (state == kelderin::ByteLinkState::ready) self->receiveNext();
        }, std::move(onViability));
    }

    // Runs `work` with the link on its queue.
    void onQueue(std::function<void(kelderin::ByteLink&)> work) {
        queue->post([link = link, work = std::move(work)] { work(*link); });
    }

    template <typename F>
    auto locked(F read) const -> decltype(read()) {
        std::lock_guard lock(mutex_);
        return read();
    }

    std::vector<kelderin::ByteLinkState> states() const { return locked([&] { return states_; }); }
    std::vector<bool> viability() const { return locked([&] { return viability_; }); }
    kelderin::Bytes received() const { return locked([&] { return received_; }); }
    std::size_t receivedSize() const { return locked([&] { return received_.size(); }); }
    bool complete() const { return locked([&] { return complete_; }); }
    std::optional<std::string> error() const { return locked([&] { return error_; }); }
    bool offQueue() const { return locked([&] { return offQueue_; }); }

    std::shared_ptr<kelderin::ByteLink> link;
    std::shared_ptr<kelderin::Queue> queue;

private:
    void receiveNext() {
        link->receive([weak = weak_from_this()](std::optional<kelderin::Bytes> bytes, bool isComplete,
                                                std::optional<std::string> error) {
            auto self = weak.lock();
            if (!self) return;
            self->record([&] {
                if (bytes) kelderin::append(self->received_, *bytes);
                self->complete_ = isComplete;
                self->error_ = error;
            });
            if (!isComplete && !error) self->receiveNext();
        });
    }
    template <typename F>
    void record(F change) {
        std::lock_guard lock(mutex_);
        if (!queue->isCurrent()) offQueue_ = true;
        change();
    }

    mutable std::mutex mutex_;
    std::vector<kelderin::ByteLinkState> states_;
    std::vector<bool> viability_;
    kelderin::Bytes received_;
    bool complete_ = false;
    std::optional<std::string> error_;
    bool offQueue_ = false;
};

}  // namespace testsupport
