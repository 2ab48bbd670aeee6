#pragma once

#include "Platform/Audio/SoundSource.h"

#include <memory>
#include <mutex>

namespace platform {

// A sound source for tests: push() delivers a block at once on the caller's thread while started.
class FakeSoundSource final : public SoundSource {
public:
    // What the sources of one test share with it.
    struct Record {
        std::mutex mutex;
        bool failing = false;  // start fails, as with no sound server
        int starts = 0;
        int stops = 0;
        Deliver deliver;  // set while started
    };

    explicit FakeSoundSource(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~FakeSoundSource() override { stop(); }

    bool start(Deliver deliver, std::string& error) override {
        std::lock_guard lock(record_->mutex);
        ++record_->starts;
        if (record_->failing) {
            error = "Connection refused";
            return false;
        }
        record_->deliver = std::move(deliver);
        started_ = true;
        return true;
    }
    void stop() override {
        std::lock_guard lock(record_->mutex);
        if (!started_) return;
        started_ = false;
        ++record_->stops;
        record_->deliver = nullptr;
    }

    // Delivers the block when a source of the record is started; false when none is.
    static bool push(Record& record, const Block& block) {
        std::lock_guard lock(record.mutex);
        if (!record.deliver) return false;
        record.deliver(block);
        return true;
    }

private:
    std::shared_ptr<Record> record_;
    bool started_ = false;
};

}  // namespace platform
