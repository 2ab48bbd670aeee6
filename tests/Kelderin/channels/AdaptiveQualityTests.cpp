#include "Kelderin/channels/AdaptiveQuality.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kelderin;

namespace {

struct Second {
    std::int64_t sent;
    std::int64_t skipped;
    std::int64_t bitRate;  // expected after the second
    bool changed;          // expected result of update
};

struct Sequence {
    const char* name;
    std::int64_t start;
    std::vector<Second> seconds;
};

}  // namespace

TEST(AdaptiveQuality, FollowsEachSequenceSecondBySecond) {
    const Sequence sequences[] = {
        {"skips fall to the floor and stay there",
         6'000'000,
         {{30, 1, 4'200'000, true},
          {30, 2, 2'940'000, true},
          {0, 5, 2'057'999, true},  // 2,057,999.9999999998 truncates
          {1, 1, 1'440'599, true},
          {1, 1, 1'008'419, true},
          {1, 1, 1'000'000, true},
          {1, 1, 1'000'000, false}}},
        {"three clean seconds raise once",
         6'000'000,
         {{30, 0, 6'000'000, false},
          {30, 0, 6'000'000, false},
          {30, 0, 6'899'999, true},  // 6,899,999.999999999 in double precision
          {30, 0, 6'899'999, false}}},
        {"an idle second neither counts nor resets",
         6'000'000,
         {{30, 0, 6'000'000, false}, {30, 0, 6'000'000, false}, {0, 0, 6'000'000, false}, {30, 0, 6'899'999, true}}},
        {"a skip resets the clean count",
         6'000'000,
         {{30, 0, 6'000'000, false},
          {30, 0, 6'000'000, false},
          {30, 1, 4'200'000, true},
          {30, 0, 4'200'000, false},
          {30, 0, 4'200'000, false},
          {30, 0, 4'830'000, true}}},
        {"the ceiling holds",
         11'000'000,
         {{1, 0, 11'000'000, false},
          {1, 0, 11'000'000, false},
          {1, 0, 12'000'000, true},
          {1, 0, 12'000'000, false},
          {1, 0, 12'000'000, false},
          {1, 0, 12'000'000, false}}},
    };
    for (const Sequence& sequence : sequences) {
        AdaptiveQuality quality(sequence.start);
        int index = 0;
        for (const Second& second : sequence.seconds) {
            const bool changed = quality.update(second.sent, second.skipped);
            EXPECT_EQ(quality.bitRate, second.bitRate) << sequence.name << ", second " << index;
            EXPECT_EQ(changed, second.changed) << sequence.name << ", second " << index;
            EXPECT_LT(quality.cleanSeconds, AdaptiveQuality::cleanSecondsToRaise);
            ++index;
        }
    }
}

TEST(AdaptiveQuality, ClampsItsStartAndPicksTheFrameRate) {
    EXPECT_EQ(AdaptiveQuality().bitRate, 6'000'000);
    EXPECT_EQ(AdaptiveQuality(0).bitRate, 1'000'000);
    EXPECT_EQ(AdaptiveQuality(-5).bitRate, 1'000'000);
    EXPECT_EQ(AdaptiveQuality(50'000'000).bitRate, 12'000'000);
    EXPECT_EQ(AdaptiveQuality(3'000'000), (AdaptiveQuality{3'000'000}));
    EXPECT_NE(AdaptiveQuality(3'000'000), AdaptiveQuality(3'000'001));
    AdaptiveQuality counted;
    counted.update(1, 0);
    EXPECT_NE(counted, AdaptiveQuality()) << "the clean count is part of the value";

    EXPECT_EQ(AdaptiveQuality::frameRate(1'000'000), 15);
    EXPECT_EQ(AdaptiveQuality::frameRate(2'499'999), 15);
    EXPECT_EQ(AdaptiveQuality::frameRate(2'500'000), 30);
    EXPECT_EQ(AdaptiveQuality::frameRate(12'000'000), 30);
}
