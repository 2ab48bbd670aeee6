#pragma once

#include "Dunmere/capture/StreamerApi.h"

#include <memory>
#include <vector>

namespace dunmere {

// A streamer that captures nothing: it records what the host asked, and the test finishes the start (or
// stops the capture) itself through the callbacks the host installed.
class FakeStreamer final : public StreamerApi {
public:
    struct Record {
        std::optional<std::uint32_t> display;
        int maxPixelWidth = 0;
        int starts = 0;
        int stops = 0;
        int keyframes = 0;
        std::optional<bool> cursorVisible;
        std::function<void(StartOutcome)> finishStart;
        // What the host set before start, so a test can play the capture's side.
        int maxFrameRate = 0;
        bool tenBit = false;
        std::function<bool()> canSend;
        std::function<void(kelderin::VideoPacket)> onPacket;
        std::function<void(kelderin::MacSound::Frame)> onSound;
        std::function<void(std::string)> onStopped;
    };

    // The record outlives the streamer, so a test still reads it after the host dropped the streamer.
    explicit FakeStreamer(std::shared_ptr<Record> record = std::make_shared<Record>()) : record(std::move(record)) {}

    void start(std::optional<std::uint32_t> display, int maxPixelWidth,
               std::function<void(StartOutcome)> done) override {
        record->display = display;
        record->maxPixelWidth = maxPixelWidth;
        ++record->starts;
        record->finishStart = std::move(done);
        record->maxFrameRate = maxFrameRate;
        record->tenBit = tenBit;
        record->canSend = canSend;
        record->onPacket = onPacket;
        record->onSound = onSound;
        record->onStopped = onStopped;
    }
    void stop() override { ++record->stops; }
    void requestKeyframe() override { ++record->keyframes; }
    void setCursorVisible(bool visible) override { record->cursorVisible = visible; }

    std::shared_ptr<Record> record;
};

// Makes fake streamers and keeps each one's record, newest last.
struct FakeStreamerFactory {
    std::vector<std::shared_ptr<FakeStreamer::Record>> made;
    std::vector<kelderin::DisplayInfo> displays;

    MakeStreamer maker() {
        return [this] {
            made.push_back(std::make_shared<FakeStreamer::Record>());
            return std::make_unique<FakeStreamer>(made.back());
        };
    }
    ListDisplays lister() {
        return [this] { return displays; };
    }
};

}  // namespace dunmere
