#include "Kelderin/security/ArrivalScreen.h"

#include "Kelderin/base/Clock.h"
#include "Kelderin/security/KeyStore.h"

#include <gtest/gtest.h>

using namespace kelderin;

namespace {

const Bytes ownerKey(65, 0x04);
const Bytes strangerKey(65, 0x05);
const Bytes linkKey(32, 0x5a);

struct ScreenTest : ::testing::Test {
    ScreenTest() { trust.add(TrustedDevice(ownerKey, "Pixel", Date::now(clock), linkKey)); }

    FakeClock clock;
    TrustStore trust{std::make_unique<MemoryKeyStore>(), std::make_unique<MemoryKeyStore>()};
    ArrivalScreen screen{trust.shared(), clock};
};

}  // namespace

// The screen refuses exactly what the host's own decision would, with the same reason and log line, and leaves
// the rest to the host.
TEST_F(ScreenTest, RefusesWhatTheHostWouldRefuseAndLeavesTheRestToIt) {
    using Reject = SessionPolicy::Admission::Reject;
    struct Row {
        const char* name;
        const Bytes& key;
        std::optional<Bytes> matched;  // the knock's link key: remote
        bool pairingOpen;
        std::optional<Bytes> holder;
        std::optional<Reject> expected;
    };
    const Row rows[] = {
        {"the owner at home", ownerKey, std::nullopt, false, std::nullopt, std::nullopt},
        {"a stranger at home", strangerKey, std::nullopt, false, std::nullopt,
         Reject{"not paired with this Mac", "Rejected unpaired device 0123"}},
        {"a stranger while pairing is open", strangerKey, std::nullopt, true, std::nullopt, std::nullopt},
        {"the owner from away, its own key", ownerKey, linkKey, false, std::nullopt, std::nullopt},
        {"the owner's identity under another key", ownerKey, Bytes(32, 1), false, std::nullopt,
         Reject{"not authorized", "Rejected a remote connection with mismatched keys"}},
        {"a second device at home", strangerKey, std::nullopt, true, ownerKey,
         Reject{"one session at a time", ArrivalScreen::oneSessionText}},
        {"a second device from away", strangerKey, linkKey, false, ownerKey, Reject{"one session at a time", ""}},
        {"the device in session, by another route", ownerKey, linkKey, false, ownerKey, std::nullopt},
    };
    for (const Row& row : rows) {
        screen.setPairingOpen(row.pairingOpen);
        screen.setSessionHolder(row.holder);
        EXPECT_EQ(screen.screen("0123", row.key, row.matched, row.matched.has_value()), row.expected) << row.name;
    }
}

TEST_F(ScreenTest, UnknownDevicesAtHomeSpendTheLimiterOnceAndTheHostsAskingSpendsTheSame) {
    for (int i = 0; i + 1 < ArrivalScreen::unknownLimit; ++i)
        ASSERT_EQ(screen.screen("0123", strangerKey, std::nullopt, false)->reason, "not paired with this Mac") << i;
    EXPECT_TRUE(screen.allowUnknown());  // the host's own count, for a device that came back by another route
    const auto limited = screen.screen("0123", strangerKey, std::nullopt, false);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->reason, "too many attempts, try again in a minute");
    EXPECT_FALSE(screen.screen("0123", ownerKey, std::nullopt, false)) << "a paired device never counts";
    clock.advance(ArrivalScreen::unknownWindow);
    EXPECT_EQ(screen.screen("0123", strangerKey, std::nullopt, false)->reason, "not paired with this Mac");
}

// The trust store's list reaches the screen as each change is saved, whoever makes it.
TEST_F(ScreenTest, AChangeToTheTrustedDevicesIsSeenAtOnce) {
    ASSERT_TRUE(screen.screen("0123", strangerKey, std::nullopt, false));
    trust.add(TrustedDevice(strangerKey, "Tablet", Date::now(clock)));
    EXPECT_FALSE(screen.screen("0123", strangerKey, std::nullopt, false));
    trust.remove(TrustedDevice(ownerKey, "Pixel", Date::now(clock)).id());
    EXPECT_TRUE(screen.screen("0123", ownerKey, std::nullopt, false));
}
