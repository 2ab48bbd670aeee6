#include "Kelderin/channels/SoundLevel.h"

#include <algorithm>
#include <cmath>

namespace kelderin {

double SoundLevel::update(std::span<const float> samples) {
    // A NaN or an infinity (a decoder's fault) is left out: once in `value`, it would stay there for good.
    float sumOfSquares = 0;
    std::size_t count = 0;
    for (float sample : samples) {
        if (!std::isfinite(sample)) continue;
        sumOfSquares += sample * sample;
        ++count;
    }
    if (count == 0) return value;
    const float rms = std::sqrt(sumOfSquares / static_cast<float>(count));
    const double decibels = 20.0 * std::log10(std::max(double(rms), 0.000001));
    // -50 dB and below read 0, 0 dB reads 1.
    const double level = std::clamp((decibels + 50.0) / 50.0, 0.0, 1.0);
    value = level > value ? level : 0.15 * level + 0.85 * value;
    return value;
}

}  // namespace kelderin
