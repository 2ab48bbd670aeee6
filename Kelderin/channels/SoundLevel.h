#pragma once

#include <span>

namespace kelderin {

// The smoothed loudness a level meter shows, in 0...1: it rises at once and falls smoothly.
struct SoundLevel {
    double value = 0;

    // Folds one block of one channel's samples into value and returns the new value. Samples that are not
    // finite are ignored; a block of none but those leaves value as it was.
    double update(std::span<const float> samples);
};

}  // namespace kelderin
