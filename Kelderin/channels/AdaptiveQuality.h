#pragma once

#include <cstdint>

namespace kelderin {

// Sets the video encoder's target bit rate from what happened to the frames in the last second: any skipped
// frame drops the rate at once, three clean seconds in a row raise it. Pure arithmetic on a value.
struct AdaptiveQuality {
    static constexpr std::int64_t minimumBitRate = 1'000'000;
    static constexpr std::int64_t maximumBitRate = 12'000'000;
    static constexpr std::int64_t startBitRate = 6'000'000;
    static constexpr std::int64_t cleanSecondsToRaise = 3;

    std::int64_t bitRate = startBitRate;
    // Consecutive seconds with frames sent and none skipped since the last change or skip.
    std::int64_t cleanSeconds = 0;

    explicit AdaptiveQuality(std::int64_t bitRate = startBitRate);

    // Applies one second's counts; true when bitRate changed, and only then does the caller re-apply
    // the rate and frameRate(bitRate) to its encoder.
    bool update(std::int64_t sent, std::int64_t skipped);

    // The frame rate that goes with a bit rate.
    static int frameRate(std::int64_t bitRate);

    bool operator==(const AdaptiveQuality&) const = default;
};

}  // namespace kelderin
