#include "Dunmere/FakeHost.h"

#include "Kelderin/channels/FileDesk.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using dunmere::FakeHost;
using dunmere::HostApi;

TEST(FakeHost, SignalsEachPublishedMemberOnlyWhenItReallyChanges) {
    QTemporaryDir scratch;
    FakeHost host(scratch.path().toStdString());
    std::map<std::string, int> signalled;
    QObject::connect(&host, &HostApi::authorizedChanged, [&] { ++signalled["authorized"]; });
    QObject::connect(&host, &HostApi::peerRouteChanged, [&] { ++signalled["peerRoute"]; });
    QObject::connect(&host, &HostApi::keepAwakeChanged, [&] { ++signalled["keepAwake"]; });
    QObject::connect(&host, &HostApi::inviteChanged, [&] { ++signalled["invite"]; });
    QObject::connect(&host, &HostApi::fileOfferChanged, [&] { ++signalled["fileOffer"]; });

    host.setAuthorized(true);
    host.setAuthorized(true);
    host.setPeerRoute(HostApi::Route::relay);
    host.setPeerRoute(HostApi::Route::relay);
    host.setKeepAwake(true);  // already on
    host.setKeepAwake(false);
    host.cancelPairingCode();  // no invite: nothing changes
    host.setFileOffer(HostApi::FileOffer{kelderin::UUID{}, "a.txt", 3, [](bool) {}});

    EXPECT_EQ(signalled, (std::map<std::string, int>{{"authorized", 1}, {"peerRoute", 1}, {"keepAwake", 1},
                                                      {"fileOffer", 1}}));
    EXPECT_EQ(kelderin::rawValue(*host.peerRoute()), "Pontreve");
    EXPECT_EQ(host.calls, std::vector<std::string>{"cancelPairingCode"});
}

TEST(FakeHost, RecordsOperationsWithoutTheTokenAndCapsTheLog) {
    QTemporaryDir scratch;
    FakeHost host(scratch.path().toStdString());
    host.setDynamicDNS("home", "secret-token");
    EXPECT_EQ(host.calls, std::vector<std::string>{"setDynamicDNS home (token)"});
    EXPECT_TRUE(host.hasDynamicDNSToken());
    EXPECT_EQ(host.ddnsDomain(), "home");
    for (int i = 0; i < 60; ++i) host.log("line " + std::to_string(i));
    EXPECT_EQ(host.log().size(), 50u);
    EXPECT_EQ(host.log().front(), "line 10");
    host.wakeForNetworkReading = false;
    host.refreshWakeForNetwork();
    EXPECT_EQ(host.wakeForNetwork(), false);
}
