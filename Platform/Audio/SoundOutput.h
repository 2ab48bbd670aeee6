#pragma once

#include "Kelderin/channels/PcmBuffer.h"

#include <cstdint>

namespace platform {

// Where decoded sound goes: 48 kHz stereo float, played in the order written. It counts what it has played,
// so its owner can tell how much waits. PulseSoundOutput is the real one; FakeSoundOutput serves tests.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;

    // Opens the device; false when it cannot (the caller tries again with the next buffer).
    virtual bool start() = 0;
    virtual bool isRunning() const = 0;
    // Queues as many of the buffer's frames as the device has room for after those written before (planar in,
    // interleaved to the device), and returns how many: the rest is dropped.
    virtual std::uint32_t write(const kelderin::PcmBuffer& buffer) = 0;
    // Frames played since the last start.
    virtual std::int64_t framesPlayed() const = 0;
    // Drops what waits and closes the device.
    virtual void stop() = 0;
};

}  // namespace platform
