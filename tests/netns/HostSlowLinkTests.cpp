// The host fixture and a phone behind slow links (tc tbf with a deep queue), each case on an X server and in a
// network namespace of its own (tests/CMakeLists.txt runs them side by side): the phone watches a busy screen alone
// once the stream has settled, then while it fetches files sized to the link, and what it sees with files is held
// against what it saw without them in the same run (support/SlowLinkRun.h). Absolute figures are bench/SlowLink's.
// Needs root and Xvfb.
#include "support/SlowLinkRun.h"

#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <ostream>

namespace {

struct SlowLink {
    const char* rate;  // tc's notation, also the case's name
    double bitsPerSecond;
    double minVideoShare;           // of the video rate with no file; 0: not checked
    double maxVideoGap;             // seconds
    std::optional<double> pingLag;  // seconds the longest gap between the host's pings may grow by; none: not checked
    double minFileShare;            // of the link; 0: the files need only arrive
    bool everyPingAnswered;         // every ping of the phone's is answered
    // What the phone watches: a slow link's user sees a busy screen on a fair link, a plain one on the slowest,
    // whose picture alone would otherwise already leave gaps longer than the target.
    testsupport::SlowLinkRun::Screen screen = testsupport::SlowLinkRun::Screen::busy;
};

void PrintTo(const SlowLink& link, std::ostream* out) { *out << link.rate; }

class HostSlowLink : public ::testing::TestWithParam<SlowLink> {};

}  // namespace

// The link stays up and every file arrives whole; the picture keeps a share of its rate with no long gap, the
// host's pings keep their beat, the phone's are answered, and files still move.
TEST_P(HostSlowLink, APhoneFetchingFilesOnASlowLinkKeepsItsLinkAndItsPicture) {
    const SlowLink& link = GetParam();
    testsupport::SlowLinkRun run(link.rate, link.bitsPerSecond, link.screen);
    const auto failure = run.run();
    ASSERT_FALSE(failure) << *failure;
    std::cerr << run.summary() << "\n";
    if (link.minVideoShare > 0) {
        EXPECT_GE(run.withFiles.videoRate(), link.minVideoShare * run.alone.videoRate());
    }
    EXPECT_LE(run.withFiles.longestVideoGap, link.maxVideoGap);
    if (link.pingLag) {
        EXPECT_LE(run.withFiles.longestPingGap, run.alone.longestPingGap + *link.pingLag);
    }
    if (link.minFileShare > 0) {
        EXPECT_GE(run.fileRate, link.minFileShare * link.bitsPerSecond);
    }
    if (link.everyPingAnswered) {
        EXPECT_EQ(run.pingsAnswered, run.pingsSent);
    }
}

// The files are sized to the rate (SlowLinkRun::filesFillSeconds), so each case takes one to two minutes.
INSTANTIATE_TEST_SUITE_P(Rates, HostSlowLink,
                         ::testing::Values(SlowLink{"2mbit", 2e6, 0.5, 1.5, 1.5, 0.2, true},
                                           SlowLink{"512kbit", 512e3, 0.5, 2.5, std::nullopt, 0, false},
                                           SlowLink{"256kbit", 256e3, 0, 3.0, std::nullopt, 0, true,
                                                    testsupport::SlowLinkRun::Screen::plain}),
                         [](const auto& info) { return std::string(info.param.rate); });
