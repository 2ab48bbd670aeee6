#pragma once

#include "Kelderin/channels/MacSound.h"
#include "Kelderin/protocol/HostRecords.h"
#include "Kelderin/protocol/VideoPacket.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dunmere {

// What the host drives of a screen stream: made for each stream, started once, stopped and dropped.
// ScreenStreamer is the real one (X11 capture, libavcodec); FakeStreamer serves the host's tests.
class StreamerApi {
public:
    // How a start ended, reported on the main queue: the picture's size in pixels and the display captured,
    // or the text the host sends the phone as its streamError.
    struct Started {
        int width = 0;
        int height = 0;
        std::uint32_t displayID = 0;
    };
    struct StartOutcome {
        std::optional<Started> started;
        std::string error;  // set when started is empty
    };

    virtual ~StreamerApi() = default;

    // Settings, set before start.
    int maxFrameRate = 30;  // 30, 60 or 120
    bool tenBit = false;

    // Callbacks, set before start. canSend is asked on the capture queue before each frame is encoded; on false
    // the newest frame is held back and offered again. onPacket runs on the streamer's encode queue, one packet
    // at a time in encoding order, onSound on the audio queue (left unset: no sound is produced), onStopped on a
    // queue of the streamer when capture ends on its own.
    std::function<bool()> canSend;
    std::function<void(kelderin::VideoPacket)> onPacket;
    std::function<void(kelderin::MacSound::Frame)> onSound;
    std::function<void(std::string error)> onStopped;

    // display: none = the main display. Asynchronous: done runs later on the main queue.
    virtual void start(std::optional<std::uint32_t> display, int maxPixelWidth,
                       std::function<void(StartOutcome)> done) = 0;
    // Packets may still arrive after stop returns; the host ignores them.
    virtual void stop() = 0;
    virtual void requestKeyframe() = 0;
    virtual void setCursorVisible(bool visible) = 0;
};

// The host makes a streamer per stream through this, and lists the displays through the other.
using MakeStreamer = std::function<std::unique_ptr<StreamerApi>()>;
using ListDisplays = std::function<std::vector<kelderin::DisplayInfo>()>;

}  // namespace dunmere
