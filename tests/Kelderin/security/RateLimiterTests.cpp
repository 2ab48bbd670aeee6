#include "Kelderin/security/RateLimiter.h"
#include "Kelderin/security/SourceLimiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

namespace {

// An address as text: IPv4 in its mapped form.
SourceLimiter::Address at(const char* text) {
    SourceLimiter::Address bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    }
    return bytes;
}

struct Attempt {
    const char* address;
    double time;
    bool allowed;
};

struct TableCase {
    const char* name;
    int limit;
    std::size_t maxSources;
    SourceLimiter::Prefix prefix;
    std::vector<Attempt> attempts;
    std::size_t sourcesAfter;
};

}  // namespace

// Before: at the bound the source heard from longest ago was forgotten whatever its count, and a refused attempt
// counted as being heard from, so fresh sources made a spent one be forgotten and allowed again.
TEST(SourceLimiter, ForgetsOnlySourcesUnderTheirLimitTheLeastUsedFirst) {
    const SourceLimiter::Prefix host{}, networks{24, 48};
    const TableCase cases[] = {
        {"a spent source outlives fresh sources rotating through the table", 2, 2, host,
         {{"10.0.0.1", 0, true}, {"10.0.0.1", 1, true}, {"10.0.0.2", 2, true}, {"10.0.0.3", 3, true},
          {"10.0.0.4", 4, true}, {"10.0.0.1", 5, false}, {"10.0.0.1", 50, false}},
         2},
        {"the least used goes first, not the stalest", 3, 2, host,
         {{"10.0.0.1", 0, true}, {"10.0.0.1", 1, true}, {"10.0.0.2", 2, true}, {"10.0.0.3", 3, true},
          {"10.0.0.1", 4, true}, {"10.0.0.1", 5, false}, {"10.0.0.2", 6, true}},
         2},
        {"equally used: the one allowed longest ago goes", 2, 2, host,
         {{"10.0.0.1", 0, true}, {"10.0.0.2", 1, true}, {"10.0.0.3", 2, true}, {"10.0.0.2", 3, true},
          {"10.0.0.2", 4, false}},
         2},
        {"a table of spent sources refuses newcomers until one ages out", 1, 2, host,
         {{"10.0.0.1", 0, true}, {"2001:db8::1", 1, true}, {"10.0.0.3", 2, false}, {"10.0.0.1", 30, false},
          {"10.0.0.3", 59.5, false}, {"10.0.0.3", 60, true}, {"10.0.0.1", 60.5, false}, {"2001:db8::1", 61, true}},
         2},
        {"IPv4 /24 and IPv6 /48 networks each share one allowance", 2, 16, networks,
         {{"203.0.113.1", 0, true}, {"203.0.113.200", 0, true}, {"203.0.113.7", 0, false}, {"203.0.114.1", 0, true},
          {"2001:db8:0:1::1", 0, true}, {"2001:db8:0:ffff::1", 0, true}, {"2001:db8:0:2::9", 0, false},
          {"2001:db8:1::1", 0, true}, {"::ffff:203.0.113.9", 0, false}},
         4},
    };
    for (const TableCase& row : cases) {
        SCOPED_TRACE(row.name);
        SourceLimiter limiter(row.limit, 60, row.maxSources, row.prefix);
        for (const Attempt& attempt : row.attempts) {
            EXPECT_EQ(limiter.allow(at(attempt.address), attempt.time), attempt.allowed)
                << attempt.address << " at " << attempt.time;
        }
        EXPECT_EQ(limiter.sources(), row.sourcesAfter);
    }
}

TEST(SourceLimiter, MayAllowAnswersForAKnownSourceAndRecordsNothing) {
    SourceLimiter limiter(1, 60, 4, {24, 48});
    EXPECT_TRUE(limiter.mayAllow(at("198.51.100.1"), 0));
    EXPECT_EQ(limiter.sources(), 0u);
    EXPECT_TRUE(limiter.allow(at("198.51.100.1"), 0));
    EXPECT_FALSE(limiter.mayAllow(at("198.51.100.99"), 1));
    EXPECT_TRUE(limiter.mayAllow(at("198.51.101.1"), 1));
    EXPECT_TRUE(limiter.mayAllow(at("198.51.100.99"), 60));
    EXPECT_EQ(limiter.sources(), 1u);
}
