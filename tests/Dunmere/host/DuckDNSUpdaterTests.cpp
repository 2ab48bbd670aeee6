#include "Dunmere/host/DuckDNSUpdater.h"

#include <gtest/gtest.h>

TEST(DuckDNSUpdater, PassesTheUpdatersStatusLineAndHostNameThrough) {
    dunmere::DuckDNSUpdater updater;
    std::vector<dunmere::DynamicDNSApi::Status> statuses;
    updater.onStatus = [&](dunmere::DynamicDNSApi::Status status) { statuses.push_back(status); };
    EXPECT_EQ(updater.hostname(), std::nullopt);
    updater.configure(" MyHome ", "token");
    EXPECT_EQ(updater.hostname(), "myhome.duckdns.org");
    updater.stop();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].text, "Dynamic DNS off");
    EXPECT_FALSE(statuses[0].pointsHere);
    updater.configure("", "token");
    EXPECT_EQ(updater.hostname(), std::nullopt);
}
