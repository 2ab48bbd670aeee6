#include "Kelderin/security/RateLimiter.h"

#include <gtest/gtest.h>

using namespace kelderin;

TEST(RateLimiter, AllowsTheLimitPerSlidingWindowAndFreesASlotAtExactlyTheWindow) {
    RateLimiter limiter(10, 60);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow(1000 + i * 0.0625)) << i;  // exact binary steps
    EXPECT_FALSE(limiter.allow(1000.9));

    // Refused calls are not counted: a flood does not keep the limiter shut.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(limiter.allow(1030 + i * 0.5));
    EXPECT_EQ(limiter.events().size(), 10u);

    EXPECT_FALSE(limiter.allow(1059.99));
    EXPECT_TRUE(limiter.allow(1060));   // the first call is exactly 60 s old
    EXPECT_FALSE(limiter.allow(1060));  // the second one is not yet
    EXPECT_TRUE(limiter.allow(1060.0625));
    EXPECT_EQ(limiter.events().size(), 10u);
}

TEST(RateLimiter, EventsStampedInTheFutureCountUntilTheyAgePastTheWindow) {
    RateLimiter limiter(2, 60);
    EXPECT_TRUE(limiter.allow(5000));
    EXPECT_TRUE(limiter.allow(1000));  // the clock was set back
    EXPECT_FALSE(limiter.allow(1059));
    EXPECT_TRUE(limiter.allow(1060));   // only the event at 1000 has aged out
    EXPECT_FALSE(limiter.allow(1100));  // the one at 5000 still counts
    EXPECT_TRUE(limiter.allow(5059));
    EXPECT_FALSE(limiter.allow(5059.5));
    EXPECT_TRUE(limiter.allow(5060));
    EXPECT_EQ(limiter.events(), (std::vector<double>{5059, 5060}));
}
