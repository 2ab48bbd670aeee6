#include "Kelderin/channels/SoundLevel.h"

#include <algorithm>
#include <cmath>

namespace kelderin {

double SoundLevel::update(std::span<const float> samples) {
    if (samples.empty()) return value;
    float sumOfSquares = 0;
    for (float sample : samples) sumOfSquares += sample * sample;
    const float rms = std::sqrt(sumOfSquares / static_cast<float>(samples.size()));
    const double decibels = 20.0 * std::log10(std::max(double(rms), 0.000001));
    // -50 dB and below read 0, 0 dB reads 1.
    const double level = std::clamp((decibels + 50.0) / 50.0, 0.0, 1.0);
    value = level > value ? level : 0.15 * level + 0.85 * value;
    return value;
}

}  // namespace kelderin
