#include "Dunmere/host/PowerProbes.h"
#include "Dunmere/host/SystemReadings.h"
#include "FixtureTree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace dunmere;
using testsupport::FixtureTree;
using testsupport::hostFixture;

TEST(SystemReadings, CPUSampleCountsIOWaitAsIdleAndInterruptsAsBusy) {
    struct Case {
        std::string text;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> busyTotal;
    };
    const std::vector<Case> cases = {
        // user nice system idle iowait irq softirq steal guest guest_nice
        {"cpu  1000 50 300 8000 200 10 20 5 7 0\ncpu0 1 2 3 4\n", std::pair{1385, 9585}},
        {"cpu 10 0 5 85\n", std::pair{15, 100}},  // an old kernel's four counters
        {"cpu0 10 0 5 85\n", std::nullopt},         // a processor's own line is not the total
        {"cpu 10 0 x 85\n", std::nullopt},
        {"cpu 10 0 -5 85\n", std::nullopt},
        {"cpu 10 0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto sample = SystemReadings::parseCPUSample(c.text);
        ASSERT_EQ(sample.has_value(), c.busyTotal.has_value()) << c.text;
        if (sample) {
            EXPECT_EQ(sample->busy, c.busyTotal->first) << c.text;
            EXPECT_EQ(sample->total, c.busyTotal->second) << c.text;
        }
    }
}

TEST(SystemReadings, MemoryIsTotalLessAvailableOverTotal) {
    EXPECT_EQ(SystemReadings::parseMemoryUsed("MemTotal: 16000000 kB\nMemFree: 1 kB\nMemAvailable: 12000000 kB\n"), 0.25);
    EXPECT_EQ(SystemReadings::parseMemoryUsed("MemAvailable: 0 kB\nMemTotal: 100 kB\n"), 1.0);
    // More available than total (a racing update) is no use at all, never a negative share.
    EXPECT_EQ(SystemReadings::parseMemoryUsed("MemTotal: 100 kB\nMemAvailable: 150 kB\n"), 0.0);
    EXPECT_EQ(SystemReadings::parseMemoryUsed("MemTotal: 100 kB\nMemFree: 50 kB\n"), std::nullopt);
    EXPECT_EQ(SystemReadings::parseMemoryUsed("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), std::nullopt);
    EXPECT_EQ(SystemReadings::readMemoryUsed(hostFixture("laptop")), 0.25);
    EXPECT_EQ(SystemReadings::readMemoryUsed(hostFixture("desktop")), 0.0);
    EXPECT_EQ(SystemReadings::readMemoryUsed("/nonexistent"), 0.0);
}

TEST(SystemReadings, ThermalWordFollowsTheHottestZonesTripPoints) {
    struct Zone {
        std::string temp;  // empty: the zone's temperature cannot be read
        std::vector<std::pair<std::string, std::string>> trips;  // type, temperature
    };
    struct Case {
        std::vector<Zone> zones;
        std::string word;
    };
    const std::vector<Case> cases = {
        {{}, "Unknown"},
        {{{"", {{"critical", "100000"}}}}, "Unknown"},
        {{{"45000", {}}}, "Cool"},
        {{{"45000", {{"active", "50000"}, {"passive", "80000"}, {"critical", "100000"}}}}, "Cool"},
        {{{"50000", {{"active", "50000"}, {"passive", "80000"}}}}, "Warm"},
        {{{"85000", {{"active", "50000"}, {"passive", "80000"}, {"critical", "100000"}}}}, "Hot"},
        {{{"95000", {{"hot", "90000"}}}}, "Hot"},
        {{{"101000", {{"passive", "80000"}, {"critical", "100000"}}}}, "Very hot"},
        // Unused trips read 0 or below and never count.
        {{{"30000", {{"critical", "0"}, {"hot", "-273000"}}}}, "Cool"},
        // The hottest zone decides; an unreadable zone beside a readable one is left out.
        {{{"30000", {{"active", "20000"}}}, {"", {}}, {"85000", {{"passive", "80000"}}}}, "Hot"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        FixtureTree tree;
        for (std::size_t z = 0; z < cases[i].zones.size(); ++z) {
            const auto& zone = cases[i].zones[z];
            const std::string folder = "/sys/class/thermal/thermal_zone" + std::to_string(z) + "/";
            tree.write(folder + "type", "x86_pkg_temp\n");
            if (!zone.temp.empty()) tree.write(folder + "temp", zone.temp + "\n");
            for (std::size_t t = 0; t < zone.trips.size(); ++t) {
                const std::string trip = folder + "trip_point_" + std::to_string(t);
                tree.write(trip + "_type", zone.trips[t].first + "\n").write(trip + "_temp", zone.trips[t].second + "\n");
            }
        }
        EXPECT_EQ(SystemReadings::readThermalWord(tree.root()), cases[i].word) << "case " << i;
    }
    EXPECT_EQ(SystemReadings::readThermalWord(hostFixture("laptop")), "Warm");
    EXPECT_EQ(SystemReadings::readThermalWord(hostFixture("desktop")), "Unknown");
}

TEST(SystemReadings, BatteryIsTheFirstSupplyWithAChargeAndAPositiveMaximum) {
    // The laptop's first battery reports a maximum of 0 and is passed over; the second is 2.5 of 4 Ah.
    const auto laptop = SystemReadings::readBattery(hostFixture("laptop"));
    ASSERT_TRUE(laptop);
    EXPECT_EQ(laptop->percent, 62);
    EXPECT_TRUE(laptop->charging);
    EXPECT_EQ(SystemReadings::readBattery(hostFixture("desktop")), std::nullopt);

    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // under /sys/class/power_supply/BAT0/
        std::optional<std::int64_t> percent;
        bool charging;
    };
    const std::vector<Case> cases = {
        {{{"type", "Battery"}, {"energy_now", "45000000"}, {"energy_full", "50000000"}, {"status", "Discharging"}}, 90, false},
        {{{"type", "Battery"}, {"energy_now", "999"}, {"energy_full", "1000"}, {"status", "Full"}}, 99, false},
        {{{"type", "Battery"}, {"capacity", "37"}, {"status", "Charging"}}, 37, true},
        // A worn battery can hold more than its last full charge: never above 100.
        {{{"type", "Battery"}, {"charge_now", "5200"}, {"charge_full", "5000"}}, 100, false},
        {{{"type", "Battery"}, {"present", "0"}, {"capacity", "80"}}, std::nullopt, false},
        {{{"type", "Battery"}, {"charge_now", "10"}, {"charge_full", "0"}}, std::nullopt, false},
        {{{"type", "UPS"}, {"capacity", "80"}}, std::nullopt, false},
        {{{"type", "Battery"}, {"capacity", "lots"}}, std::nullopt, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        FixtureTree tree;
        for (const auto& [name, value] : cases[i].files) tree.write("/sys/class/power_supply/BAT0/" + name, value + "\n");
        const auto battery = SystemReadings::readBattery(tree.root());
        ASSERT_EQ(battery.has_value(), cases[i].percent.has_value()) << "case " << i;
        if (battery) {
            EXPECT_EQ(battery->percent, *cases[i].percent) << "case " << i;
            EXPECT_EQ(battery->charging, cases[i].charging) << "case " << i;
        }
    }
}

TEST(SystemReadings, CelsiusIsTheHighestSensorBetweenZeroAnd130) {
    // Zones read 55.0 and 41.5; the hwmon chip's 0, 130 and -5 are ignored.
    EXPECT_EQ(SystemReadings::readCelsius(hostFixture("laptop")), 55.0);
    EXPECT_EQ(SystemReadings::readCelsius(hostFixture("desktop")), std::nullopt);

    FixtureTree hwmonOnly;
    hwmonOnly.write("/sys/class/hwmon/hwmon3/temp1_input", "129999\n")
        .write("/sys/class/hwmon/hwmon3/temp1_max", "150000\n")  // a limit, not a reading
        .write("/sys/class/hwmon/hwmon3/temp2_input", "41500\n");
    EXPECT_EQ(SystemReadings::readCelsius(hwmonOnly.root()), 129.999);
}

TEST(SystemReadings, OwnerIsTheFirstWordOfTheFullName) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Ada Lovelace,Room 1,555-1234,,", "Ada"},
        {"  Grace   Hopper", "Grace"},
        {"Linus", "Linus"},
        {",Office", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"\xff\xfe Name", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // bytes that are not UTF-8 are replaced, never thrown
    };
    for (const auto& [gecos, owner] : cases) EXPECT_EQ(SystemReadings::ownerFromGecos(gecos), owner) << gecos;
}

TEST(SystemReadings, DiskSpaceOfAnExistingFolderAndNoneOfAMissingOne) {
    const auto disk = SystemReadings::readDiskSpace(hostFixture("laptop"));
    ASSERT_TRUE(disk.totalGB);
    EXPECT_GT(*disk.totalGB, 0);
    EXPECT_LE(disk.freeGB, *disk.totalGB);
    const auto missing = SystemReadings::readDiskSpace("/nonexistent/folder");
    EXPECT_EQ(missing.freeGB, 0);
    EXPECT_EQ(missing.totalGB, std::nullopt);
}

TEST(PowerProbes, WakeForNetworkFromThePhysicalInterfacesWakeupSetting) {
    EXPECT_EQ(PowerProbes::readWakeForNetwork(hostFixture("laptop")), true);
    EXPECT_EQ(PowerProbes::readWakeForNetwork(hostFixture("desktop")), std::nullopt);
    EXPECT_EQ(PowerProbes::readWakeForNetwork("/nonexistent"), std::nullopt);

    FixtureTree disabled;
    disabled.write("/sys/class/net/eno1/device/power/wakeup", "disabled\n")
        .write("/sys/class/net/wlan0/device/power/wakeup", "disabled\n");
    EXPECT_EQ(PowerProbes::readWakeForNetwork(disabled.root()), false);
}
