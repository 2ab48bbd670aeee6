#include "Kelderin/protocol/InputEvent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelderin;
using E = InputEvent;
using B = InputEvent::Button;
using P = InputEvent::Phase;

namespace {

const double notANumber = std::nan("");
const double infinity = std::numeric_limits<double>::infinity();

std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// One event of every case, in case order.
std::vector<InputEvent> everyCase() {
    return {E::Click{0.5, 0.25, B::right, 2, 0.01}, E::Pan{P::move, 0.1, 0.9, -3.5, 19},
            E::Hover{1, 0},                          E::Drag{P::down, 0.3, 0.4, 3},
            E::MoveBy{-12.5, 4000},                  E::PressHere{B::middle, 1},
            E::ScrollHere{0, -120},                  E::DragHere{P::up, 1, -1, 1},
            E::RightDrag{P::down, 0, 0},             E::WindowDrag{P::move, 0.5, 0.5},
            E::SelectDrag{P::up, 1, 1},              E::Scroll{0.2, 0.8, 3, -4},
            E::Key{36, Modifiers(1)},                E::Text{"h\u00e9 a/b \U0001F468\u200D\U0001F469"},
            E::ShowDock{},                           E::HideDock{}};
}

}  // namespace

TEST(InputEvent, ValidityBoundsAreInclusiveAndNaNFails) {
    const std::pair<InputEvent, bool> cases[] = {
        {E::Click{0, 1, B::left, 3, 0.05}, true},
        {E::Click{-0.0, 0, B::left, 1, 0}, true},
        {E::Click{0, 1, B::left, 0, 0}, false},
        {E::Click{0, 1, B::left, 4, 0}, false},
        {E::Click{0, 1, B::left, -1, 0}, false},
        {E::Click{0, 1, B::left, 1, -0.0001}, false},
        {E::Click{0, 1, B::left, 1, 0.0501}, false},
        {E::Click{1.0000001, 1, B::left, 1, 0}, false},
        {E::Click{notANumber, 0.5, B::left, 1, 0}, false},
        {E::Click{0.5, 0.5, B::left, 1, notANumber}, false},
        {E::Pan{P::down, 0, 0, 20, -20}, true},
        {E::Pan{P::down, 0, 0, 20.0001, 0}, false},
        {E::Pan{P::down, 0, 0, infinity, 0}, false},
        {E::Pan{P::down, 0, 0, 0, notANumber}, false},
        {E::Hover{1, 1}, true},
        {E::Hover{0.5, -0.1}, false},
        {E::Drag{P::move, 1, 0, 3}, true},
        {E::Drag{P::move, 1, 0, 0}, false},
        {E::MoveBy{5000, -5000}, true},
        {E::MoveBy{-5000.5, 0}, false},
        {E::MoveBy{0, notANumber}, false},
        {E::PressHere{B::right, 3}, true},
        {E::PressHere{B::right, 4}, false},
        {E::ScrollHere{0, -10000}, true},
        {E::ScrollHere{0, 10000.5}, false},
        {E::ScrollHere{-infinity, 0}, false},
        {E::DragHere{P::up, 5000, 0, 1}, true},
        {E::DragHere{P::up, 5000, 0, 0}, false},
        {E::DragHere{P::up, 5001, 0, 1}, false},
        {E::RightDrag{P::down, 1, 1}, true},
        {E::WindowDrag{P::down, 2, 0}, false},
        {E::SelectDrag{P::down, notANumber, 0}, false},
        {E::Scroll{1, 0, 10000, -10000}, true},
        {E::Scroll{1, 0, 10000.5, 0}, false},
        {E::Scroll{1.5, 0, 0, 0}, false},
        {E::Key{127, Modifiers(15)}, true},
        {E::Key{128, Modifiers(0)}, false},
        {E::Key{0, Modifiers(16)}, false},
        {E::Key{0, Modifiers(0x80)}, false},
        {E::Text{""}, false},
        {E::Text{"a"}, true},
        {E::Text{repeated("x", 256)}, true},
        {E::Text{repeated("x", 257)}, false},
        {E::Text{repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 256)}, true},
        {E::Text{repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467", 257)}, false},
        {E::Text{repeated("\r\n", 256)}, true},
        {E::ShowDock{}, true},
        {E::HideDock{}, true},
    };
    for (const auto& [event, valid] : cases)
        EXPECT_EQ(event.isValid(), valid) << Json::dump(event.toJson());
}

TEST(InputEvent, OnlyPointerAndKeyboardKindsNeedNoScreen) {
    const auto events = everyCase();
    ASSERT_EQ(events.size(), 16u);
    for (std::size_t index = 0; index < events.size(); ++index) {
        ASSERT_EQ(events[index].caseIndex(), index);
        const bool expected = index == 4 || index == 5 || index == 6 || index == 7 || index == 12 || index == 13;
        EXPECT_EQ(events[index].needsNoScreen(), expected) << events[index].caseName();
    }
}

TEST(InputEvent, EveryCaseRoundTripsThroughJson) {
    for (const auto& event : everyCase()) {
        const std::string text = Json::encode(event);
        EXPECT_EQ(Json::decode<InputEvent>(text), event) << text;
    }
    EXPECT_EQ(Json::encode(InputEvent(E::Key{36, Modifiers(1)})), R"({"key":{"code":36,"modifiers":1}})");
    EXPECT_EQ(Json::encode(InputEvent(E::Text{"a/b"})), R"({"text":{"_0":"a\/b"}})");
    EXPECT_EQ(Json::encode(InputEvent(E::HideDock{})), R"({"hideDock":{}})");
    EXPECT_EQ(Json::encode(InputEvent(E::Click{0.5, 1, B::middle, 2, 0})),
              R"({"click":{"x":0.5,"y":1.0,"button":"middle","count":2,"assist":0.0}})");
    EXPECT_EQ(Json::encode(InputEvent(E::DragHere{P::up, -3, 2.5, 1})),
              R"({"dragHere":{"phase":"up","dx":-3.0,"dy":2.5,"clicks":1}})");
    EXPECT_THROW(Json::encode(InputEvent(E::Hover{notANumber, 0})), JsonError);
}

TEST(InputEvent, DecodingFollowsTheOneCaseRuleAndExactTypes) {
    EXPECT_EQ(Json::decode<InputEvent>(R"({"showDock":{}})"), InputEvent(E::ShowDock{}));
    EXPECT_EQ(Json::decode<InputEvent>(R"({"hover":{"x":1,"y":0,"z":"extra"},"note":1})"), InputEvent(E::Hover{1, 0}));
    // Ranges are isValid's business, not the decoder's.
    EXPECT_EQ(Json::decode<InputEvent>(R"({"pressHere":{"button":"left","count":9}})"),
              InputEvent(E::PressHere{B::left, 9}));
    EXPECT_EQ(Json::decode<InputEvent>(R"({"key":{"code":65535,"modifiers":255}})"),
              InputEvent(E::Key{65535, Modifiers(255)}));

    try {
        Json::decode<InputEvent>(R"({"showDock":{},"hideDock":{}})");
        FAIL();
    } catch (const JsonError& error) {
        EXPECT_EQ(error.description(), "Invalid number of keys found, expected one.");
    }
    for (std::string_view bad : {
             R"({"showDock":1})",
             R"({"showDock":null})",
             R"({"Click":{"x":0,"y":0,"button":"left","count":1,"assist":0}})",
             R"({"click":{"x":0,"y":0,"button":"Left","count":1,"assist":0}})",
             R"({"click":{"x":0,"y":0,"button":"left","count":1}})",
             R"({"click":{"x":0,"y":0,"button":"left","count":1.5,"assist":0}})",
             R"({"click":{"x":"0","y":0,"button":"left","count":1,"assist":0}})",
             R"({"drag":{"phase":"begin","x":0,"y":0,"clicks":1}})",
             R"({"key":{"code":65536,"modifiers":0}})",
             R"({"key":{"code":-1,"modifiers":0}})",
             R"({"key":{"code":1,"modifiers":256}})",
             R"({"key":{"code":1,"modifiers":true}})",
             R"({"text":"hello"})",
             R"({"text":{"_0":null}})",
         })
        EXPECT_THROW(Json::decode<InputEvent>(bad), JsonError) << bad;
}

TEST(InputEvent, EqualityIsMemberWiseAndNaNNeverEqual) {
    EXPECT_EQ(InputEvent(E::Hover{0.5, 0.5}), InputEvent(E::Hover{0.5, 0.5}));
    EXPECT_NE(InputEvent(E::Hover{0.5, 0.5}), InputEvent(E::Hover{0.5, 0.25}));
    EXPECT_NE(InputEvent(E::ShowDock{}), InputEvent(E::HideDock{}));
    const InputEvent withNaN = E::MoveBy{notANumber, 0};
    EXPECT_NE(withNaN, withNaN);
}
