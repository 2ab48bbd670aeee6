#include "Kelderin/channels/AdaptiveQuality.h"

#include <algorithm>

namespace kelderin {

namespace {
// Taken in double precision and truncated toward zero: 6,000,000 x 1.15 gives 6,899,999, not 6,900,000.
std::int64_t scaled(std::int64_t bitRate, double factor) {
    return static_cast<std::int64_t>(static_cast<double>(bitRate) * factor);
}
}  // namespace

AdaptiveQuality::AdaptiveQuality(std::int64_t bitRate)
    : bitRate(std::clamp(bitRate, minimumBitRate, maximumBitRate)) {}

bool AdaptiveQuality::update(std::int64_t sent, std::int64_t skipped) {
    const std::int64_t before = bitRate;
    if (skipped >= 1) {
        cleanSeconds = 0;
        bitRate = std::max(minimumBitRate, scaled(bitRate, 0.7));
    } else if (sent >= 1) {
        if (++cleanSeconds >= cleanSecondsToRaise) {
            cleanSeconds = 0;
            bitRate = std::min(maximumBitRate, scaled(bitRate, 1.15));
        }
    }
    // A second with nothing sent and nothing skipped is idle: it neither counts as clean nor resets the count.
    return bitRate != before;
}

int AdaptiveQuality::frameRate(std::int64_t bitRate) { return bitRate < 2'500'000 ? 15 : 30; }

}  // namespace kelderin
