#include "Dunmere/host/ProcessSampler.h"
#include "FixtureTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using dunmere::ProcessSampler;
using testsupport::FixtureTree;
using testsupport::hostFixture;

namespace {

std::vector<std::string> entries(const std::vector<ProcessSampler::Busy>& busy) {
    std::vector<std::string> out;
    for (const auto& process : busy) out.push_back(ProcessSampler::entry(process));
    return out;
}

}  // namespace

TEST(ProcessSampler, ParsesStatLinesWhoseNamesHoldSpacesAndParentheses) {
    const std::string tail = " S 1 1 1 0 -1 4194560 10 0 0 0 1200 34 0 0 20 0 1 0 5678 81997824 4797\n";
    const auto plain = ProcessSampler::parseStat("1234 (bash)" + tail);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->pid, 1234);
    EXPECT_EQ(plain->name, "bash");
    EXPECT_EQ(plain->ticks, 1234u);
    EXPECT_EQ(plain->startTicks, 5678u);

    EXPECT_EQ(ProcessSampler::parseStat("7 (Web Content)" + tail)->name, "Web Content");
    EXPECT_EQ(ProcessSampler::parseStat("7 (x) (y))" + tail)->name, "x) (y)");
    EXPECT_EQ(ProcessSampler::parseStat("7 (\xc3(bad)" + tail)->name, "\xEF\xBF\xBD(bad");

    for (const std::string& broken : std::vector<std::string>{"", "1234 bash" + tail, "x (bash)" + tail, "0 (bash)" + tail,
                                     "1234 (bash) S 1 1 1", "1234 (bash" + tail, "99999999999 (bash)" + tail})
        EXPECT_EQ(ProcessSampler::parseStat(broken), std::nullopt) << broken;
}

TEST(ProcessSampler, PercentTextIsWhatPsPrints) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0.0"}, {-1, "0.0"}, {0.04, "0.0"}, {12.36, "12.3"}, {99.99, "99.9"}, {100.0, "100"}, {153.7, "153"},
    };
    for (const auto& [percent, text] : cases) EXPECT_EQ(ProcessSampler::percentText(percent), text) << percent;
    EXPECT_EQ(ProcessSampler::entry({"Web Content", 80}), "Web Content 80.0%");
}

TEST(ProcessSampler, FirstSampleRanksByLifetimeThenByTheInterval) {
    FixtureTree tree;
    tree.copy(hostFixture("laptop"));
    ProcessSampler sampler(tree.root(), 100);

    // At 1000 s: Web Content used 400 s of 500; the pids 77 and 99 tie at 10% and go in pid order; the broken
    // stat line and the "self" folder are left out.
    EXPECT_EQ(entries(sampler.sample(3)),
              (std::vector<std::string>{"Web Content 80.0%", "a) b 10.0%", "\xEF\xBF\xBD\xEF\xBF\xBD" "bad 10.0%"}));

    // Ten seconds later Web Content has been idle and ranks last, though its lifetime average is still high;
    // pid 1 was busy throughout; pid 99 belongs to a new process (another start time) that ran 1 s of its 5;
    // pid 200 started 2 s ago and ran 0.1 s of them, tying with pid 77's 0.5 s of the 10.
    std::filesystem::remove_all(tree.root() / "proc");
    tree.copy(hostFixture("laptop-later"));
    EXPECT_EQ(entries(sampler.sample(5)),
              (std::vector<std::string>{"systemd 100%", "fresh 20.0%", "a) b 5.0%", "newcomer 5.0%", "Web Content 0.0%"}));
}

TEST(ProcessSampler, NothingWithoutAProcFolder) {
    ProcessSampler sampler("/nonexistent", 100);
    EXPECT_TRUE(sampler.sample(3).empty());
}

TEST(ProcessSampler, ReadsThisMachinesProcesses) {
    // The real /proc: this test process at least is listed, and every entry has the "name N%" form.
    ProcessSampler sampler;
    sampler.sample(3);
    const auto busy = sampler.sample(1000);
    ASSERT_FALSE(busy.empty());
    for (const auto& process : busy) EXPECT_GE(process.percent, 0);
    for (std::size_t i = 1; i < busy.size(); ++i) EXPECT_GE(busy[i - 1].percent, busy[i].percent);
}
