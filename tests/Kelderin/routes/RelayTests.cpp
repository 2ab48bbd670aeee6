#include "Kelderin/routes/Relay.h"

#include "Kelderin/base/Json.h"
#include "Kelderin/link/LinkProbe.h"
#include "Kelderin/link/RelayFixture.h"
#include "Kelderin/link/WebSocketByteLink.h"
#include "Kelderin/routes/RendezvousMode.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace kelderin;
using Relay::Role;

namespace {

Bytes keyOf(std::uint8_t first) {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(first + i);
    return key;
}

}  // namespace

TEST(Relay, RoomIsTheHmacOfTheLabelInLowerCaseHex) {
    // Computed with Python's hmac module: changing the label or the encoding moves every pairing's room.
    EXPECT_EQ(Relay::roomID(keyOf(0)), "af7e15cc8f0246e9e917021ad5e3e15dc0aad01cd28be820931e0f5d3163905a");
    EXPECT_EQ(Relay::roomID(Bytes(32, 0xff)), "544c65b36db0781b4faac1d2c92a72c8e9d93285c671822b0f043f1a292f7573");
    EXPECT_EQ(Relay::roomID(keyOf(0)), Relay::roomID(keyOf(0)));
    EXPECT_NE(Relay::roomID(keyOf(0)), Relay::roomID(keyOf(1)));
}

TEST(Relay, RoleTexts) {
    EXPECT_EQ(rawValue(Role::wait), "wait");
    EXPECT_EQ(rawValue(Role::phone), "phone");
    EXPECT_EQ(rawValue(Role::mac), "mac");
    for (std::string_view text : {"Wait", "host", ""}) EXPECT_FALSE(fromRawValue<Role>(text)) << text;
}

TEST(Relay, RoomAddresses) {
    const std::string room = Relay::roomID(keyOf(7));
    const std::vector<std::tuple<QString, Role, QString>> cases{
        {"wss://relay.example.net", Role::wait, "wss://relay.example.net/v1/" + QString::fromStdString(room) + "/wait"},
        {"wss://relay.example.net/", Role::mac, "wss://relay.example.net/v1/" + QString::fromStdString(room) + "/mac"},
        {"wss://relay.example.net:8443", Role::phone, "wss://relay.example.net:8443/v1/" + QString::fromStdString(room) + "/phone"},
        {"ws://127.0.0.1:9000/relay/", Role::phone, "ws://127.0.0.1:9000/relay/v1/" + QString::fromStdString(room) + "/phone"},
    };
    for (const auto& [base, role, expected] : cases) {
        const auto address = Relay::url(base.toStdString(), room, role);
        ASSERT_TRUE(address) << base.toStdString();
        EXPECT_EQ(*address, expected.toStdString());
    }
}

TEST(Relay, NoAddressWithoutAUsableBaseURL) {
    EXPECT_TRUE(Relay::defaultBaseURL.empty());
    for (const char* base : {"", "relay.example.net", "https://relay.example.net", "wss://", "file:///tmp/relay",
                             "ws://relay.example.net", "ws://192.168.1.10:9000", "ws://[2001:db8::1]",
                             "ws://localhost.example.net", "ws://127.0.0.1.example.net"}) {
        EXPECT_FALSE(Relay::isSetUp(base)) << base;
        EXPECT_FALSE(Relay::url(base, "room", Role::phone)) << base;
        EXPECT_EQ(Relay::makeLink(base, "room", Role::phone), nullptr) << base;
    }
    EXPECT_FALSE(Relay::url(Relay::defaultBaseURL, "room", Role::wait));
    // Plain ws only to this machine.
    for (const char* base : {"ws://localhost:9000", "ws://LocalHost", "ws://127.0.0.1", "ws://127.8.9.10:1", "ws://[::1]:9000"})
        EXPECT_TRUE(Relay::isSetUp(base)) << base;
}

TEST(Relay, BaseURLsAreReadStrictly) {
    // The text is taken apart by hand, so what would confuse a reader of it makes no address.
    for (const char* base : {"wss://relay.example.net:99999", "wss://relay.example.net:44x", "wss://relay example.net",
                             "ws://[::1", "ws://[not-an-address]", "ws://relay.example.net\\@127.0.0.1",
                             "ws://127.0.0.1@relay.example.net"})
        EXPECT_FALSE(Relay::isSetUp(base)) << base;
    EXPECT_TRUE(Relay::isSetUp("ws://[::ffff:127.0.0.1]:9000"));
    EXPECT_EQ(Relay::url("WSS://Relay.Example.NET:8443/base//?x=1", "r o", Role::wait),
              "wss://relay.example.net:8443/base/v1/r%20o/wait?x=1");
}

TEST(Relay, RelayLinkOpensTheRoomAddress) {
    testsupport::RelayFixture relay;
    const std::string base = relay.url("").adjusted(QUrl::RemovePath).toString().toStdString();
    const std::string room = Relay::roomID(keyOf(3));
    auto link = Relay::makeLink(base, room, Role::mac);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url().toString().toStdString(), Relay::url(base, room, Role::mac));

    auto probe = std::make_shared<testsupport::LinkProbe>(link, std::make_shared<SerialQueue>("test.relay"));
    probe->start();
    // The link's state and the relay's accepted socket come through different event loops.
    ASSERT_TRUE(testsupport::waitFor([&] { return !probe->states().empty() && !relay.sockets().empty(); }));
    EXPECT_EQ(probe->states(), std::vector{ByteLinkState::ready});
    ASSERT_EQ(relay.sockets().size(), 1u);
    EXPECT_EQ(relay.sockets()[0]->requestUrl().path().toStdString(), "/v1/" + room + "/mac");

    // Let the probe's state callback return before the probe goes, or the queue's last reference could drop
    // on the queue's own thread, which then cannot be joined and outlives the test.
    std::atomic<bool> drained = false;
    probe->queue->post([&drained] { drained = true; });
    ASSERT_TRUE(testsupport::waitFor([&] { return drained.load(); }));
}

TEST(RendezvousMode, StoredTexts) {
    EXPECT_EQ(allRendezvousModes, (std::array{RendezvousMode::duckDNS, RendezvousMode::iCloud}));
    EXPECT_EQ(Json::encode(std::vector<RendezvousMode>(allRendezvousModes.begin(), allRendezvousModes.end())),
              R"(["DuckDNS","iCloud"])");
    EXPECT_EQ(Json::decode<RendezvousMode>(R"("iCloud")"), RendezvousMode::iCloud);
    EXPECT_FALSE(fromRawValue<RendezvousMode>("icloud"));
}
