#include "Dunmere/host/RemoteAccess.h"

#include "Dunmere/RelayParking.h"
#include "Kelderin/base/Clock.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/routes/Relay.h"
#include "support/RelayStandIn.h"
#include "support/Wait.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

namespace {

using dunmere::RemoteAccess;
using dunmere::RemoteAccessApi;
using testsupport::waitFor;

struct Arrival {
    std::shared_ptr<kelderin::ByteLink> link;
    std::optional<QHostAddress> endpoint;
};

class Remote : public ::testing::Test {
protected:
    std::unique_ptr<RemoteAccess> make(const std::string& relay = {}) {
        auto access = std::make_unique<RemoteAccess>(relay, queue, clock);
        RemoteAccessApi::Hooks hooks;
        hooks.linkKeys = [] { return std::vector<kelderin::Bytes>{kelderin::Bytes(32, 7)}; };
        hooks.onIncoming = [this](std::shared_ptr<kelderin::ByteLink> link, std::optional<QHostAddress> endpoint) {
            arrivals.push_back({std::move(link), std::move(endpoint)});
        };
        hooks.onLog = [this](const std::string& line) { logs.push_back(line); };
        hooks.onListener = [this](std::optional<std::string> error) { listener.push_back(error.value_or("ready")); };
        hooks.onRendezvousStatus = [this](std::string text) { rendezvous.push_back(std::move(text)); };
        access->attach(std::move(hooks), "0123456789abcdef", "AAECAwQFBgcICQoLDA0ODw==");
        return access;
    }
    static std::uint16_t freePort() {
        QTcpServer probe;
        probe.listen(QHostAddress::Any, 0);
        return probe.serverPort();
    }
    bool until(const std::function<bool()>& condition) {
        return waitFor([&] {
            queue->runPending();
            return condition();
        });
    }

    kelderin::FakeClock clock;
    std::shared_ptr<kelderin::ManualQueue> queue = std::make_shared<kelderin::ManualQueue>(clock);
    std::vector<Arrival> arrivals;
    std::vector<std::string> logs, listener, rendezvous;
};

TEST_F(Remote, TheListenerHandsOnEveryConnectionWithItsAddressUntilStopped) {
    auto access = make();
    const auto port = freePort();
    ASSERT_EQ(access->start(port), std::nullopt);
    EXPECT_EQ(access->listeningPort(), port);
    queue->runPending();
    EXPECT_EQ(listener, std::vector<std::string>{"ready"});
    // The rendezvous has no cloud database here, and says so.
    EXPECT_EQ(rendezvous, std::vector<std::string>{"iCloud unavailable: needs a paid Apple Developer account"});

    QTcpSocket phone;
    phone.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(until([&] { return arrivals.size() == 1; }));
    ASSERT_TRUE(arrivals[0].endpoint);
    EXPECT_EQ(arrivals[0].endpoint->toIPv4Address(), QHostAddress(QHostAddress::LocalHost).toIPv4Address());

    // The port is taken: the error comes back and nothing listens.
    auto second = make();
    const auto error = second->start(port);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    EXPECT_EQ(second->listeningPort(), 0);

    access->stop();
    queue->runPending();
    EXPECT_EQ(rendezvous.back(), "Cloud rendezvous off");
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_FALSE(late.waitForConnected(5000));
    // Free again: a new start takes it.
    EXPECT_EQ(access->start(port), std::nullopt);
}

TEST_F(Remote, RelayArrivalsComeWithoutAnAddressAndAMissingRelayIsSaidOnce) {
    testsupport::RelayStandIn relay;
    ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
    auto access = make(relay.base().toString().toStdString());
    access->setRelayParking(true);
    ASSERT_TRUE(until([&] { return access->parking().readyRooms().size() == 1; }));
    ASSERT_TRUE(relay.command("send * wait text go"));
    ASSERT_TRUE(until([&] { return arrivals.size() == 1; }));
    EXPECT_FALSE(arrivals[0].endpoint);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), dunmere::RelayParking::arrivingText), 1);
    access->setRelayParking(false);
    EXPECT_FALSE(access->parking().running());

    logs.clear();
    auto unset = make();
    unset->setRelayParking(true);
    unset->setRelayParking(false);
    unset->setRelayParking(true);
    EXPECT_EQ(logs, std::vector<std::string>{"Pontreve isn't set up on this Mac: no relay address is configured"});
    EXPECT_FALSE(unset->parking().running());
}

}  // namespace
