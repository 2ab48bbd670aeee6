#include "Dunmere/host/HealthReader.h"
#include "FixtureTree.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"

#include <gtest/gtest.h>

using dunmere::HealthReader;
using testsupport::FixtureTree;
using testsupport::hostFixture;

namespace {

HealthReader::Sources sources(const std::filesystem::path& root) {
    HealthReader::Sources sources;
    sources.root = root;
    sources.home = root;
    sources.uptimeHours = [] { return 26.5; };
    sources.owner = [] { return std::optional<std::string>("Ada"); };
    sources.ticksPerSecond = 100;
    return sources;
}

}  // namespace

TEST(HealthReader, ReadsALaptopAndCoversTheIntervalOnTheSecondReading) {
    FixtureTree tree;
    tree.copy(hostFixture("laptop"));
    HealthReader reader(sources(tree.root()));

    const auto first = reader.read();
    EXPECT_DOUBLE_EQ(first.cpu, 1385.0 / 9585.0);  // since start-up
    EXPECT_EQ(first.memoryUsed, 0.25);
    EXPECT_EQ(first.thermal, "Warm");
    EXPECT_EQ(first.battery, 62);
    EXPECT_TRUE(first.charging);
    EXPECT_EQ(first.uptimeHours, 26.5);
    EXPECT_EQ(first.topApps.size(), 3u);
    EXPECT_EQ(first.topApps.front(), "Web Content 80.0%");
    EXPECT_EQ(first.owner, "Ada");
    EXPECT_EQ(first.celsius, 55.0);
    ASSERT_TRUE(first.diskTotalGB);
    EXPECT_GT(*first.diskTotalGB, 0);

    tree.copy(hostFixture("laptop-later"));
    const auto second = reader.read();
    EXPECT_DOUBLE_EQ(second.cpu, 800.0 / 1800.0);  // since the first reading
    EXPECT_EQ(second.topApps.front(), "systemd 100%");
}

TEST(HealthReader, AFailedProcessorReadGivesZeroAndKeepsThePreviousSample) {
    FixtureTree tree;
    tree.copy(hostFixture("laptop"));
    HealthReader reader(sources(tree.root()));
    reader.read();

    tree.write("/proc/stat", "garbage\n");
    EXPECT_EQ(reader.read().cpu, 0.0);

    tree.copy(hostFixture("laptop-later"));
    EXPECT_DOUBLE_EQ(reader.read().cpu, 800.0 / 1800.0);
}

TEST(HealthReader, ADesktopHasNoBatteryAndUnknownThermalState) {
    HealthReader::Sources desktop = sources(hostFixture("desktop"));
    desktop.home = "/nonexistent/home";
    desktop.owner = [] { return std::optional<std::string>(); };
    const auto health = HealthReader(desktop).read();
    EXPECT_EQ(health.cpu, 0.0);  // a total of 0 ticks
    EXPECT_EQ(health.memoryUsed, 0.0);
    EXPECT_EQ(health.thermal, "Unknown");
    EXPECT_EQ(health.battery, std::nullopt);
    EXPECT_FALSE(health.charging);
    EXPECT_EQ(health.diskFreeGB, 0.0);
    EXPECT_EQ(health.diskTotalGB, std::nullopt);
    EXPECT_TRUE(health.topApps.empty());
    EXPECT_EQ(health.owner, std::nullopt);
    EXPECT_EQ(health.celsius, std::nullopt);
}

TEST(HealthReader, ReadsOnTheWorkQueueAndAnswersOnTheReplyQueue) {
    kelderin::FakeClock clock;
    auto work = std::make_shared<kelderin::ManualQueue>(clock, "work");
    auto reply = std::make_shared<kelderin::ManualQueue>(clock, "reply");
    auto reader = std::make_shared<HealthReader>(sources(hostFixture("laptop")));

    std::optional<kelderin::MacHealth> got;
    reader->readAsync(work, reply, [&](kelderin::MacHealth health) { got = std::move(health); });
    EXPECT_EQ(reply->runPending(), 0u);
    EXPECT_EQ(work->runPending(), 1u);
    EXPECT_FALSE(got);
    EXPECT_EQ(reply->runPending(), 1u);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->thermal, "Warm");

    // A reader dropped before its turn answers nothing.
    got.reset();
    reader->readAsync(work, reply, [&](kelderin::MacHealth health) { got = std::move(health); });
    reader.reset();
    work->runPending();
    EXPECT_EQ(reply->runPending(), 0u);
    EXPECT_FALSE(got);
}

TEST(HealthReader, ReadsThisMachine) {
    HealthReader reader;
    reader.read();
    const auto health = reader.read();
    EXPECT_GE(health.cpu, 0.0);
    EXPECT_LE(health.cpu, 1.0);
    EXPECT_GT(health.memoryUsed, 0.0);
    EXPECT_LE(health.memoryUsed, 1.0);
    EXPECT_GT(health.uptimeHours, 0.0);
    EXPECT_FALSE(health.topApps.empty());
    ASSERT_TRUE(health.diskTotalGB);
    EXPECT_GT(*health.diskTotalGB, 0.0);
}
