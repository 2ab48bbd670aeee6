#include "Kelderin/security/RateLimiter.h"
#include "Kelderin/security/SourceLimiter.h"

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

namespace {

SourceLimiter::Address ipv4(std::uint8_t last) {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, last};
}
SourceLimiter::Address ipv6(std::uint8_t subnet, std::uint8_t host) {
    return {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, subnet, 0, 0, 0, 0, 0, 0, 0, host};
}

}  // namespace

TEST(SourceLimiter, EachIPv4AddressAndEachIPv6Slash64SpendsItsOwnAllowance) {
    SourceLimiter limiter(3, 60);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow(ipv4(9), 100 + i));
    EXPECT_FALSE(limiter.allow(ipv4(9), 103));
    // Another address next door is untouched by the flood.
    EXPECT_TRUE(limiter.allow(ipv4(10), 104));

    // Every address of one /64 shares one allowance; the next /64 has its own.
    for (std::uint8_t host = 1; host <= 3; ++host) EXPECT_TRUE(limiter.allow(ipv6(1, host), 105));
    EXPECT_FALSE(limiter.allow(ipv6(1, 200), 105));
    EXPECT_TRUE(limiter.allow(ipv6(2, 1), 105));
    EXPECT_EQ(SourceLimiter::source(ipv6(1, 7)), SourceLimiter::source(ipv6(1, 8)));
    EXPECT_NE(SourceLimiter::source(ipv4(7)), SourceLimiter::source(ipv4(8)));

    // The window frees a source's slots as RateLimiter does.
    EXPECT_TRUE(limiter.allow(ipv4(9), 160));
}

TEST(SourceLimiter, RemembersABoundedNumberOfSourcesForgettingTheStalestFirst) {
    SourceLimiter limiter(1, 60, /*maxSources=*/2);
    EXPECT_TRUE(limiter.allow(ipv4(1), 10));
    EXPECT_TRUE(limiter.allow(ipv4(2), 11));
    EXPECT_FALSE(limiter.allow(ipv4(1), 12));  // heard from last, so kept
    EXPECT_TRUE(limiter.allow(ipv4(3), 13));   // pushes out 2, the stalest
    EXPECT_EQ(limiter.sources(), 2u);
    EXPECT_FALSE(limiter.allow(ipv4(1), 14));
    EXPECT_TRUE(limiter.allow(ipv4(2), 15));
    // Sources quiet for a whole window go before any other.
    EXPECT_TRUE(limiter.allow(ipv4(4), 80));
    EXPECT_EQ(limiter.sources(), 1u);
}
