#include "Kelderin/base/Json.h"
#include "Kelderin/protocol/ConnectionState.h"
#include "Kelderin/protocol/Modifiers.h"

#include <gtest/gtest.h>

using namespace kelderin;

TEST(ConnectionState, RoundTripsItsRawValuesAndGivesTitles) {
    const std::tuple<ConnectionState, std::string_view, std::string_view> cases[] = {
        {ConnectionState::idle, "idle", "Idle"},
        {ConnectionState::discovering, "discovering", "Discovering"},
        {ConnectionState::connecting, "connecting", "Connecting"},
        {ConnectionState::handshaking, "handshaking", "Handshaking"},
        {ConnectionState::connected, "connected", "Connected"},
        {ConnectionState::disconnected, "disconnected", "Disconnected"},
        {ConnectionState::failed, "failed", "Failed"},
    };
    for (const auto& [state, raw, stateTitle] : cases) {
        EXPECT_EQ(rawValue(state), raw);
        EXPECT_EQ(fromRawValue<ConnectionState>(raw), state) << raw;
        EXPECT_EQ(title(state), stateTitle);
    }
}

TEST(ConnectionState, RefusesAnyOtherText) {
    for (std::string_view text : {"Failed", "", "FAILED", "failed ", " idle", "fail", "unknown"})
        EXPECT_FALSE(fromRawValue<ConnectionState>(text)) << '"' << text << '"';
}

TEST(Modifiers, HoldAnyEightBitValueAndTestItsMembers) {
    const Modifiers nine(9);
    EXPECT_TRUE(nine.contains(Modifiers::command));
    EXPECT_TRUE(nine.contains(Modifiers::control));
    EXPECT_FALSE(nine.contains(Modifiers::shift));
    EXPECT_FALSE(nine.contains(Modifiers::option));
    EXPECT_EQ(nine, Modifiers::command | Modifiers::control);
    EXPECT_EQ(nine.rawValue(), 9);

    const Modifiers withUnknownBits(0x91);
    EXPECT_TRUE(withUnknownBits.contains(Modifiers::command));
    EXPECT_EQ(withUnknownBits - Modifiers::all, Modifiers(0x90)) << "bits outside the named four are kept";
    EXPECT_EQ(Modifiers::all, Modifiers::command | Modifiers::shift | Modifiers::option | Modifiers::control);
}

TEST(WireEnumerations, TravelAsTheirRawValues) {
    EXPECT_EQ(Json::encode(Modifiers::command | Modifiers::control), "9");
    EXPECT_EQ(Json::decode<Modifiers>("9"), Modifiers(9));
    EXPECT_EQ(Json::decode<Modifiers>("255"), Modifiers(255));
    for (std::string_view bad : {"256", "-1", "[1]", "{}"}) EXPECT_THROW(Json::decode<Modifiers>(bad), JsonError) << bad;

    EXPECT_EQ(Json::encode(ConnectionState::handshaking), R"("handshaking")");
    EXPECT_EQ(Json::decode<ConnectionState>(R"("failed")"), ConnectionState::failed);
    EXPECT_THROW(Json::decode<ConnectionState>(R"("Failed")"), JsonError);
}
