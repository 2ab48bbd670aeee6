#include "Kelderin/protocol/HostRecords.h"
#include "Kelderin/protocol/ScreenEdge.h"

#include <gtest/gtest.h>

using namespace kelderin;

TEST(HostRecords, DisplaysAndFoundFilesTravelWithTheirKeys) {
    const DisplayInfo display{1, "Built-in Display", 1512, 982, true};
    EXPECT_EQ(Json::encode(display), R"({"id":1,"name":"Built-in Display","width":1512,"height":982,"isMain":true})");
    EXPECT_EQ(Json::decode<DisplayInfo>(Json::encode(display)), display);
    EXPECT_THROW(Json::decode<DisplayInfo>(R"({"id":4294967296,"name":"","width":1,"height":1,"isMain":true})"),
                 JsonError);

    const FoundFile file{"a.txt", "/home/u/a.txt", 5'000'000'000, Date{787'000'000.5}};
    EXPECT_EQ(file.id(), "/home/u/a.txt");
    EXPECT_EQ(Json::encode(file), R"({"name":"a.txt","path":"\/home\/u\/a.txt","size":5000000000,)"
                                  R"("modified":787000000.5})");
    EXPECT_EQ(Json::decode<FoundFile>(Json::encode(file)), file);
}

TEST(HostRecords, MenuTreeRoundTripsAtAnyDepth) {
    const MenuNode tree{"File", true, "", {
        {"New", true, "\u2318N", {}},
        {"Open Recent", true, "", {{"Clear Menu", false, "", {{"Deepest", true, "\u21e7\u2318D", {}}}}}},
    }};
    EXPECT_EQ(Json::decode<MenuNode>(Json::encode(tree)), tree);
    EXPECT_THROW(Json::decode<MenuNode>(R"({"title":"x","enabled":true,"shortcut":""})"), JsonError);
}

TEST(HostRecords, HealthKeepsItsOptionalFieldsOptional) {
    const std::string minimal = R"({"cpu":0.5,"memoryUsed":0.25,"thermal":"nominal","charging":false,)"
                                R"("diskFreeGB":30,"uptimeHours":1.5,"topApps":["Mail 12.3%"]})";
    const MacHealth health = Json::decode<MacHealth>(minimal);
    EXPECT_EQ(health.cpu, 0.5);
    EXPECT_EQ(health.battery, std::nullopt);
    EXPECT_EQ(health.owner, std::nullopt);
    EXPECT_EQ(health.diskTotalGB, std::nullopt);
    EXPECT_EQ(health.celsius, std::nullopt);
    EXPECT_EQ(health.topApps, std::vector<std::string>{"Mail 12.3%"});
    // Absent optionals are left out on the way back.
    EXPECT_EQ(Json::encode(health), R"({"cpu":0.5,"memoryUsed":0.25,"thermal":"nominal","charging":false,)"
                                    R"("diskFreeGB":30.0,"uptimeHours":1.5,"topApps":["Mail 12.3%"]})");

    MacHealth full = health;
    full.battery = 80;
    full.owner = "Ada";
    full.diskTotalGB = 120;
    full.celsius = 41.5;
    EXPECT_EQ(Json::decode<MacHealth>(Json::encode(full)), full);
    EXPECT_EQ(Json::decode<MacHealth>(R"({"cpu":0.5,"memoryUsed":0.25,"thermal":"","battery":null,"charging":true,)"
                                      R"("diskFreeGB":1,"uptimeHours":1,"topApps":[],"celsius":null})")
                  .battery,
              std::nullopt);

    for (std::string_view key : {"cpu", "memoryUsed", "thermal", "charging", "diskFreeGB", "uptimeHours", "topApps"}) {
        Json::Value value = Json::parse(minimal);
        value.erase(std::string(key));
        EXPECT_THROW(MacHealth::fromJson(value), JsonError) << key;
    }
}

TEST(HostRecords, CpuFractionUsesThePreviousSampleOnlyWhenCountersAdvanced) {
    using S = MacHealth::CPUSample;
    EXPECT_DOUBLE_EQ(MacHealth::cpuFraction(50, 100, S{10, 20}), 0.5);   // 40 / 80
    EXPECT_DOUBLE_EQ(MacHealth::cpuFraction(30, 100, S{10, 60}), 0.5);   // 20 / 40
    EXPECT_DOUBLE_EQ(MacHealth::cpuFraction(50, 100, S{60, 20}), 0.5);   // busy went back: 50 / 100
    EXPECT_DOUBLE_EQ(MacHealth::cpuFraction(25, 100, S{10, 100}), 0.25);  // total did not advance
    EXPECT_DOUBLE_EQ(MacHealth::cpuFraction(0, 0, std::nullopt), 0.0);
    EXPECT_DOUBLE_EQ(MacHealth::cpuFraction(1, 4, std::nullopt), 0.25);
}

TEST(HostRecords, DiskAndThermalReadings) {
    MacHealth health;
    health.diskFreeGB = 30;
    EXPECT_EQ(health.diskUsedFraction(), std::nullopt);
    health.diskTotalGB = 120;
    EXPECT_EQ(health.diskUsedFraction(), 0.75);
    health.diskTotalGB = 0;
    EXPECT_EQ(health.diskUsedFraction(), std::nullopt);
    health.diskTotalGB = 20;
    EXPECT_EQ(health.diskUsedFraction(), 0.0);

    const std::pair<std::string, double> words[] = {
        {"nominal", 0.25}, {"Fair", 0.5}, {"Serious", 0.75}, {"CRITICAL", 1.0}, {"", 0.25}, {"hot", 0.25}};
    for (const auto& [word, level] : words) {
        health.thermal = word;
        EXPECT_EQ(health.thermalLevel(), level) << word;
    }
}

TEST(ScreenEdge, OppositeAndRawValues) {
    for (ScreenEdge edge : {ScreenEdge::left, ScreenEdge::right, ScreenEdge::top, ScreenEdge::bottom}) {
        EXPECT_NE(opposite(edge), edge);
        EXPECT_EQ(opposite(opposite(edge)), edge);
    }
    EXPECT_EQ(opposite(ScreenEdge::left), ScreenEdge::right);
    EXPECT_EQ(opposite(ScreenEdge::top), ScreenEdge::bottom);
    EXPECT_EQ(Json::decode<ScreenEdge>(R"("bottom")"), ScreenEdge::bottom);
    EXPECT_THROW(Json::decode<ScreenEdge>(R"("Left")"), JsonError);
}
