#include "Dunmere/HostService.h"

#include "Dunmere/host/DuckDNSUpdater.h"
#include "Dunmere/host/FakeHostEnvironment.h"
#include "Dunmere/host/RemoteAccess.h"
#include "support/HttpsResponder.h"
#include "support/Wait.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using dunmere::HostService;
using kelderin::RendezvousMode;
using Mapping = platform::PortMapperApi::Mapping;

// The host with its real remote access (listener, rendezvous without a cloud database) and the real DuckDNS
// updater pointed at a local HTTPS responder; only the router is a fake.
TEST(HostRemoteAccess, TogglesAndModeSwitchesShowEveryStatusInOrder) {
    QTemporaryDir scratch;
    dunmere::FakeHostEnvironment fakes{std::filesystem::path(scratch.path().toStdString())};
    {
        // A remote port nobody holds.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::Any, 0));
        const auto port = probe.serverPort();
        probe.close();
        fakes.defaults->set("remotePort", std::int64_t(port >= 20000 ? port : 20000 + port % 45000));
    }
    testsupport::HttpsResponder duckDNS;
    duckDNS.body = "OK\n198.51.100.4";
    auto env = fakes.environment();
    env.dynamicDNS = std::make_shared<dunmere::DuckDNSUpdater>(
        dunmere::DynamicDNS::Environment{fakes.queue, duckDNS.endpoint(), ".duckdns.org", {duckDNS.certificate()}});
    env.remoteAccess = std::make_shared<dunmere::RemoteAccess>(std::string(), fakes.queue, fakes.clock);
    HostService host(std::move(env));

    std::vector<std::string> router, ddns, rendezvous;
    QObject::connect(&host, &dunmere::HostApi::routerMappingChanged, [&] { router.push_back(host.routerMapping()); });
    QObject::connect(&host, &dunmere::HostApi::ddnsStatusChanged, [&] { ddns.push_back(host.ddnsStatus()); });
    QObject::connect(&host, &dunmere::HostApi::rendezvousStatusChanged,
                     [&] { rendezvous.push_back(host.rendezvousStatus()); });
    const auto settle = [&](const std::function<bool()>& done) {
        return testsupport::waitFor([&] {
            fakes.queue->runPending();
            return done();
        });
    };
    const std::string portText = std::to_string(host.remotePort());
    const std::string hint =
        "Dynamic DNS off \u2014 add a free DuckDNS name so your phone can reconnect after your IP changes.";
    const std::string unavailable = "iCloud unavailable: needs a paid Apple Developer account";
    const std::string pointsHere = "Hostname points at 198.51.100.4";

    host.start();
    ASSERT_TRUE(settle([&] { return host.remoteListening(); }));
    EXPECT_TRUE(std::any_of(host.log().begin(), host.log().end(), [&](const std::string& line) {
        return line.ends_with("  Remote access on port " + portText);
    }));

    host.setDynamicDNS("myhome", "7c0ffee5-token");
    ASSERT_TRUE(settle([&] { return host.ddnsStatus() == pointsHere; }));
    fakes.portMapper->routerAnswers(Mapping{"198.51.100.4", 40000});
    ASSERT_TRUE(settle([&] { return duckDNS.requestLines.size() == 2 && host.ddnsStatus() == pointsHere; }));
    host.setRendezvousMode(RendezvousMode::iCloud);
    fakes.queue->runPending();
    fakes.portMapper->routerAnswers(std::nullopt);
    host.setRemoteEnabled(false);
    fakes.queue->runPending();
    host.setRemoteEnabled(true);
    fakes.queue->runPending();
    host.setRendezvousMode(RendezvousMode::duckDNS);
    ASSERT_TRUE(settle([&] { return duckDNS.requestLines.size() == 3 && host.ddnsStatus() == pointsHere; }));

    EXPECT_EQ(router, (std::vector<std::string>{
                          "Asking router\u2026",
                          "Router forwards port 40000",
                          "Router didn't map a port. Forward TCP " + portText + " to this Mac manually.",
                          "Off",
                          "Asking router\u2026",
                      }));
    EXPECT_EQ(ddns, (std::vector<std::string>{
                        hint,
                        "Updating hostname\u2026", pointsHere,    // the form saved
                        "Updating hostname\u2026", pointsHere,    // the router's grant
                        "Dynamic DNS off", "Dynamic DNS off (using iCloud)",  // the updater stops, then the mode
                        "Dynamic DNS off", "Dynamic DNS off (using iCloud)",  // remote access off, then on again
                        "Updating hostname\u2026", pointsHere,    // back to DuckDNS
                    }));
    // Each time the rendezvous is chosen it says why it cannot work here; DuckDNS mode and the stop switch it off.
    EXPECT_EQ(rendezvous, (std::vector<std::string>{unavailable, "Cloud rendezvous off", unavailable,
                                                    "Cloud rendezvous off", unavailable, "Cloud rendezvous off"}));
    EXPECT_EQ(host.rendezvousStatus(), "Cloud rendezvous off");
    for (const auto& line : host.log()) EXPECT_EQ(line.find("7c0ffee5"), std::string::npos) << line;
}

}  // namespace
