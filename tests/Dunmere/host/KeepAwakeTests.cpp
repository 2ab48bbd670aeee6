#include "Dunmere/host/KeepAwake.h"

#include "Platform/Power/FakePowerAssertions.h"

#include <gtest/gtest.h>

using dunmere::KeepAwake;
using platform::FakePowerAssertions;
using Kind = platform::PowerAssertions::Kind;

namespace {

struct Inputs {
    bool connected, streaming, stayAvailable;
};

}  // namespace

TEST(KeepAwake, HoldsWhatTheInputsAskForWithTheirReasons) {
    struct Row {
        Inputs in;
        std::optional<std::string> system;
        std::optional<std::string> display;
    };
    const Row rows[] = {
        {{false, false, false}, {}, {}},
        {{false, true, false}, {}, {}},  // streaming alone keeps nothing awake
        {{true, false, false}, KeepAwake::connectedReason, {}},
        {{false, false, true}, KeepAwake::availableReason, {}},
        {{false, true, true}, KeepAwake::availableReason, {}},
        {{true, true, false}, KeepAwake::connectedReason, KeepAwake::sharingReason},
        {{true, true, true}, KeepAwake::availableReason, KeepAwake::sharingReason},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.in.connected << row.in.streaming << row.in.stayAvailable);
        auto power = std::make_shared<FakePowerAssertions>();
        KeepAwake awake(power);
        awake.update(row.in.connected, row.in.streaming, row.in.stayAvailable);
        EXPECT_EQ(power->reasonHeld(Kind::idleSystemSleep), row.system);
        EXPECT_EQ(power->reasonHeld(Kind::idleDisplaySleep), row.display);
        // Idempotent: the same inputs again change nothing.
        const int creations = power->creations;
        awake.update(row.in.connected, row.in.streaming, row.in.stayAvailable);
        EXPECT_EQ(power->creations, creations);
        EXPECT_EQ(power->releases, 0);
    }
}

TEST(KeepAwake, ReleasesOnlyWhatIsNoLongerWantedAndKeepsTheFirstReason) {
    auto power = std::make_shared<FakePowerAssertions>();
    KeepAwake awake(power);
    awake.update(true, true, false);
    awake.update(true, false, false);
    EXPECT_TRUE(awake.holdsSystem());
    EXPECT_FALSE(awake.holdsDisplay());
    EXPECT_EQ(power->held.size(), 1u);

    awake.update(true, false, true);  // stay-available turned on mid-session: the old reason stays
    EXPECT_EQ(power->reasonHeld(Kind::idleSystemSleep), KeepAwake::connectedReason);
    awake.update(false, false, false);
    EXPECT_TRUE(power->held.empty());
    EXPECT_EQ(power->releases, 2);
}

TEST(KeepAwake, ARefusedAssertionIsAskedForAgainAtTheNextUpdate) {
    auto power = std::make_shared<FakePowerAssertions>();
    KeepAwake awake(power);
    power->refuse = true;
    awake.update(true, true, false);
    EXPECT_FALSE(awake.holdsSystem());
    power->refuse = false;
    awake.update(true, true, false);
    EXPECT_TRUE(awake.holdsSystem());
    EXPECT_TRUE(awake.holdsDisplay());
    EXPECT_EQ(power->creations, 4);
}

TEST(KeepAwake, AnAssertionGrantedAfterItStoppedBeingWantedIsReleasedAtOnce) {
    auto power = std::make_shared<FakePowerAssertions>();
    KeepAwake awake(power);
    power->deferred = true;
    awake.update(true, false, false);
    awake.update(true, false, false);  // still on its way: not asked twice
    EXPECT_EQ(power->creations, 1);
    awake.update(false, false, false);
    power->answerNext(true);
    EXPECT_TRUE(power->held.empty());
    EXPECT_FALSE(awake.holdsSystem());

    // Granted while wanted: held, handle 1 here; the first handle was 0 and counted as held too.
    awake.update(false, false, true);
    power->answerNext(true);
    EXPECT_TRUE(awake.holdsSystem());
}

TEST(KeepAwake, ACompletionAfterTheOwnerIsGoneReleasesWhatItGot) {
    auto power = std::make_shared<FakePowerAssertions>();
    power->deferred = true;
    {
        KeepAwake awake(power);
        awake.update(true, false, false);
    }
    power->answerNext(true);
    EXPECT_TRUE(power->held.empty());
}
