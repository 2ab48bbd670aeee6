#include "Kelderin/protocol/MessageCodec.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace kelderin;

namespace {

using M = RemoteMessage;
using Kind = JsonError::Kind;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const std::string oneKey = "Invalid number of keys found, expected one.";

std::string encoded(const RemoteMessage& message) { return toString(MessageCodec::encode(message)); }
RemoteMessage decoded(std::string_view text) { return MessageCodec::decode(asBytes(text)); }

// How decoding fails: the JSON error's kind, or nothing when it succeeds.
std::optional<Kind> decodeFailure(std::string_view text) {
    try {
        decoded(text);
        return std::nullopt;
    } catch (const JsonError& error) {
        return error.kind();
    }
}

struct Wire {
    RemoteMessage message;
    std::string json;
};

// Every case with values that tell its members apart, and its exact bytes on the wire.
const std::vector<Wire>& everyCase() {
    static const std::vector<Wire> cases{
        {M::PairRequest{{0xde, 0xad, 0xbe, 0xef}, "Anna's phone"},
         R"({"pairRequest":{"proof":"3q2+7w==","deviceName":"Anna's phone"}})"},
        {M::PairResult{true, "paired"}, R"({"pairResult":{"accepted":true,"reason":"paired"}})"},
        {M::Authorized{}, R"({"authorized":{}})"},
        {M::StartStream{2560}, R"({"startStream":{"maxPixelWidth":2560}})"},
        {M::StopStream{}, R"({"stopStream":{}})"},
        {M::ShowCursor{false}, R"({"showCursor":{"_0":false}})"},
        {M::RequestKeyframe{}, R"({"requestKeyframe":{}})"},
        {M::StreamStarted{1920, 1080}, R"({"streamStarted":{"width":1920,"height":1080}})"},
        {M::Displays{{{1, "Built-in Display", 1512, 982, true}}},
         R"({"displays":{"_0":[{"id":1,"name":"Built-in Display","width":1512,"height":982,"isMain":true}]}})"},
        {M::SelectDisplay{1}, R"({"selectDisplay":{"id":1}})"},
        {M::StreamError{"Screen Recording is off"}, R"({"streamError":{"reason":"Screen Recording is off"}})"},
        {M::ClickLanded{0.25, 0.5}, R"({"clickLanded":{"x":0.25,"y":0.5}})"},
        {M::OpenKeyboard{}, R"({"openKeyboard":{}})"},
        {M::FieldText{"héllo", ""}, R"({"fieldText":{"text":"héllo","note":""}})"},
        {M::SelectingText{true}, R"({"selectingText":{"_0":true}})"},
        {M::RemoteAccess{std::nullopt, 20000, "[2001:db8::5]:20000"},
         R"({"remoteAccess":{"port":20000,"ipv6":"[2001:db8::5]:20000"}})"},
        {M::WakeInfo{"a4:83:e7:01:02:03", "192.168.1.20", "192.168.1.255"},
         R"({"wakeInfo":{"hardware":"a4:83:e7:01:02:03","ip":"192.168.1.20","broadcast":"192.168.1.255"}})"},
        {M::Alert{"claude", "done", "Build", "Finished"},
         R"({"alert":{"source":"claude","kind":"done","title":"Build","body":"Finished"}})"},
        {M::AgentAsk{"q1", "Run tests?", "make check"},
         R"({"agentAsk":{"id":"q1","title":"Run tests?","body":"make check"}})"},
        {M::Clipboard{"a/b \"c\"\n"}, R"({"clipboard":{"text":"a\/b \"c\"\n"}})"},
        // A nonce with all 64 bits set never passes through a Double.
        {M::Ping{std::numeric_limits<std::uint64_t>::max()}, R"({"ping":{"nonce":18446744073709551615}})"},
        {M::Pong{1'700'000'000'123}, R"({"pong":{"nonce":1700000000123}})"},
        {M::Input{InputEvent::Key{36, Modifiers::command}}, R"({"input":{"_0":{"key":{"code":36,"modifiers":1}}}})"},
        {M::FitDisplay{-3, 7}, R"({"fitDisplay":{"width":-3,"height":7}})"},
        {M::PressNamed{"OK"}, R"({"pressNamed":{"_0":"OK"}})"},
        {M::PressedNamed{""}, R"({"pressedNamed":{"name":""}})"},
        {M::StreamPrefs{60, true}, R"({"streamPrefs":{"fps":60,"tenBit":true}})"},
        {M::FindFiles{"report"}, R"({"findFiles":{"query":"report"}})"},
        {M::FoundFiles{{{"a.txt", "/tmp/a.txt", 12, Date{700000000.5}}}},
         R"({"foundFiles":{"_0":[{"name":"a.txt","path":"\/tmp\/a.txt","size":12,"modified":700000000.5}]}})"},
        {M::FetchFile{"/Users/a/x.pdf"}, R"({"fetchFile":{"path":"\/Users\/a\/x.pdf"}})"},
        {M::MenuRequest{}, R"({"menuRequest":{}})"},
        {M::OpenURL{"https://example.org/"}, R"({"openURL":{"_0":"https:\/\/example.org\/"}})"},
        {M::Menu{"Finder", {{"File", true, "", {{"New Window", true, "⌘N", {}}}}}},
         R"({"menu":{"app":"Finder","items":[{"title":"File","enabled":true,"shortcut":"","children":[)"
         R"({"title":"New Window","enabled":true,"shortcut":"⌘N","children":[]}]}]}})"},
        {M::PressMenu{{"File", "Save"}}, R"({"pressMenu":{"path":["File","Save"]}})"},
        {M::AlertReply{"q1", false}, R"({"alertReply":{"id":"q1","allow":false}})"},
        {M::HealthRequest{true}, R"({"healthRequest":{"_0":true}})"},
        {M::Health{MacHealth(0.25, 0.5, "nominal", std::nullopt, false, 100.5, 3.25, {"Safari"})},
         R"({"health":{"_0":{"cpu":0.25,"memoryUsed":0.5,"thermal":"nominal","charging":false,"diskFreeGB":100.5,)"
         R"("uptimeHours":3.25,"topApps":["Safari"]}}})"},
        {M::Preview{{0xff, 0xd8, 0xff}}, R"({"preview":{"_0":"\/9j\/"}})"},
        {M::Recap{{"connected", "streamed 3 min"}}, R"({"recap":{"_0":["connected","streamed 3 min"]}})"},
        {M::PointerEdge{ScreenEdge::bottom, 0.125}, R"({"pointerEdge":{"side":"bottom","along":0.125}})"},
        {M::ScreenChrome{kelderin::ScreenChrome(0.25, 0.375, 0.5, ScreenChrome::Rect{0.125, 0.75, 0.625, 0.25},
                                                ScreenEdge::left)},
         R"({"screenChrome":{"_0":{"menuBarHeight":0.25,"menuGapStart":0.375,"menuGapEnd":0.5,)"
         R"("dock":{"x":0.125,"y":0.75,"width":0.625,"height":0.25},"dockEdge":"left"}}})"},
        {M::Curtain{false}, R"({"curtain":{"_0":false}})"},
        {M::ControlsRequest{}, R"({"controlsRequest":{}})"},
        {M::Controls{{"OK", "Cancel"}}, R"({"controls":{"_0":["OK","Cancel"]}})"},
        {M::PointerAt{0.5, 0.75, 1512, 982}, R"({"pointerAt":{"x":0.5,"y":0.75,"width":1512.0,"height":982.0}})"},
        {M::Bye{"not authorized"}, R"({"bye":{"reason":"not authorized"}})"},
        {M::RouteLog{"relay: joined"}, R"({"routeLog":{"_0":"relay: joined"}})"},
    };
    return cases;
}

TEST(RemoteMessage, EveryCaseHasItsExactWireFormAndReadsBack) {
    std::set<std::string_view> names;
    for (const auto& [message, json] : everyCase()) {
        SCOPED_TRACE(json);
        EXPECT_EQ(encoded(message), json);
        EXPECT_EQ(decoded(json), message);
        names.insert(message.caseName());
    }
    EXPECT_EQ(names.size(), std::variant_size_v<M::Value>) << "every case appears once";
}

TEST(RemoteMessage, EqualityIsPerCaseAndMemberWise) {
    EXPECT_EQ(M(M::Ping{5}), M(M::Ping{5}));
    EXPECT_NE(M(M::Ping{5}), M(M::Pong{5}));
    EXPECT_NE(M(M::Ping{5}), M(M::Ping{6}));
    EXPECT_NE(M(M::FieldText{std::nullopt, "x"}), M(M::FieldText{"", "x"}));
    const M holdsNaN = M::PointerAt{nan, 0, 1, 1};
    EXPECT_NE(holdsNaN, holdsNaN);
}

TEST(RemoteMessage, DecodesWhatAPeerMayLegitimatelySend) {
    const std::vector<std::pair<std::string, RemoteMessage>> accepted{
        // Members naming no case, and values naming nothing, are skipped: a newer peer's messages survive.
        {R"({"ping":{"nonce":1},"hello":{}})", M::Ping{1}},
        {R"({"stopStream":{"x":5}})", M::StopStream{}},
        {R"({"bye":{"reason":"later","extra":[1,2]}})", M::Bye{"later"}},
        // An absent optional may be missing or null.
        {R"({"fieldText":{"note":"x"}})", M::FieldText{std::nullopt, "x"}},
        {R"({"fieldText":{"text":null,"note":"x"}})", M::FieldText{std::nullopt, "x"}},
        {R"({"remoteAccess":{"host":null,"port":65535}})", M::RemoteAccess{std::nullopt, 65535, std::nullopt}},
        // Numbers in any valid form: integer tokens as Doubles, whole numbers with a fraction or exponent.
        {R"({"clickLanded":{"x":1,"y":0}})", M::ClickLanded{1, 0}},
        {R"({"streamPrefs":{"fps":30.0,"tenBit":false}})", M::StreamPrefs{30, false}},
        {R"({"startStream":{"maxPixelWidth":1.2e3}})", M::StartStream{1200}},
        // Plain and escaped slashes, escaped non-ASCII, whitespace and any member order.
        {R"({"clipboard":{"text":"a/b\/c"}})", M::Clipboard{"a/b/c"}},
        {R"({"clipboard":{"text":"\u00e9"}})", M::Clipboard{"é"}},
        {" { \"pairResult\" : { \"reason\" : \"paired\" , \"accepted\" : true } } ", M::PairResult{true, "paired"}},
    };
    for (const auto& [json, message] : accepted) {
        SCOPED_TRACE(json);
        EXPECT_EQ(decoded(json), message);
    }
}

TEST(RemoteMessage, RefusesMalformedMessages) {
    const std::vector<std::pair<std::string, Kind>> refused{
        // Not one JSON object.
        {"", Kind::dataCorrupted},
        {R"({"ping":{"nonce":1}} x)", Kind::dataCorrupted},
        {R"([{"ping":{"nonce":1}}])", Kind::typeMismatch},
        {"null", Kind::valueNotFound},
        {std::string(200, '[') + std::string(200, ']'), Kind::dataCorrupted},
        // Zero or several case names (names are case-sensitive).
        {"{}", Kind::typeMismatch},
        {R"({"Ping":{"nonce":1}})", Kind::typeMismatch},
        {R"({"launchRocket":{}})", Kind::typeMismatch},
        {R"({"ping":{"nonce":1},"pong":{"nonce":1}})", Kind::typeMismatch},
        // The case's value must be an object, also for a case without values.
        {R"({"stopStream":null})", Kind::valueNotFound},
        {R"({"stopStream":[]})", Kind::typeMismatch},
        {R"({"stopStream":true})", Kind::typeMismatch},
        {R"({"showCursor":true})", Kind::typeMismatch},
        // Required values missing or null.
        {R"({"fieldText":{"text":"x"}})", Kind::keyNotFound},
        {R"({"showCursor":{}})", Kind::keyNotFound},
        {R"({"bye":{"reason":null}})", Kind::valueNotFound},
        {R"({"recap":{"_0":["a",null]}})", Kind::valueNotFound},
        // Wrong JSON kinds.
        {R"({"ping":{"nonce":"1"}})", Kind::typeMismatch},
        {R"({"streamPrefs":{"fps":60,"tenBit":1}})", Kind::typeMismatch},
        {R"({"clickLanded":{"x":"0.5","y":0}})", Kind::typeMismatch},
        {R"({"pressMenu":{"path":"File"}})", Kind::typeMismatch},
        {R"({"controls":{"_0":["OK",1]}})", Kind::typeMismatch},
        {R"({"fieldText":{"text":5,"note":"x"}})", Kind::typeMismatch},
        // Out of range, or a true fraction, for the value's integer type.
        {R"({"remoteAccess":{"port":65536}})", Kind::dataCorrupted},
        {R"({"remoteAccess":{"port":-1}})", Kind::dataCorrupted},
        {R"({"selectDisplay":{"id":4294967296}})", Kind::dataCorrupted},
        {R"({"ping":{"nonce":18446744073709551616}})", Kind::dataCorrupted},
        {R"({"ping":{"nonce":-1}})", Kind::dataCorrupted},
        {R"({"startStream":{"maxPixelWidth":9223372036854775808}})", Kind::dataCorrupted},
        {R"({"startStream":{"maxPixelWidth":-9223372036854775809}})", Kind::dataCorrupted},
        {R"({"streamPrefs":{"fps":30.5,"tenBit":false}})", Kind::dataCorrupted},
        {R"({"clickLanded":{"x":1e999,"y":0}})", Kind::dataCorrupted},
        // Records and enumerations inside a message follow the same rules.
        {R"({"input":{"_0":{"key":{"code":36,"modifiers":256}}}})", Kind::dataCorrupted},
        {R"({"input":{"_0":{"key":{"code":36,"modifiers":1},"text":{"_0":"a"}}}})", Kind::typeMismatch},
        {R"({"input":{"_0":{}}})", Kind::typeMismatch},
        {R"({"input":{}})", Kind::keyNotFound},
        {R"({"pointerEdge":{"side":"middle","along":0.5}})", Kind::dataCorrupted},
        {R"({"displays":{"_0":[{"id":-1,"name":"x","width":1,"height":1,"isMain":true}]}})", Kind::dataCorrupted},
        {R"({"foundFiles":{"_0":[{"name":"a","path":"\/a","size":1}]}})", Kind::keyNotFound},
        {R"({"menu":{"app":"x","items":[{"title":"File","enabled":true,"shortcut":"","children":null}]}})",
         Kind::valueNotFound},
        // Data that is not padded standard Base64.
        {R"({"preview":{"_0":"not base64!"}})", Kind::dataCorrupted},
        {R"({"preview":{"_0":"/9j"}})", Kind::dataCorrupted},
        {R"({"pairRequest":{"proof":"3q2-7w==","deviceName":"x"}})", Kind::dataCorrupted},
    };
    for (const auto& [json, kind] : refused) {
        SCOPED_TRACE(json);
        EXPECT_EQ(decodeFailure(json), kind);
    }
}

// Damaged copies of every case's wire form: each either fails with JsonError or decodes to a message that
// survives its own round trip. Run under the sanitizers, this also shows that nothing crashes.
TEST(RemoteMessage, DamagedMessagesFailCleanly) {
    std::mt19937 random(20240607);
    const std::string_view alphabet = "{}[]\":,0123456789.-+eE/\\u_ abtnrflsx\x80\xff";
    std::size_t decodedCount = 0, refusedCount = 0;
    for (const auto& wire : everyCase()) {
        for (int round = 0; round < 300; ++round) {
            std::string text = wire.json;
            for (int edits = 1 + int(random() % 3); edits > 0 && !text.empty(); --edits) {
                const std::size_t at = random() % text.size();
                const char c = alphabet[random() % alphabet.size()];
                switch (random() % 4) {
                case 0: text[at] = c; break;
                case 1: text.erase(at, 1 + random() % 4); break;
                case 2: text.insert(at, 1, c); break;
                default: text.resize(at); break;
                }
            }
            try {
                const RemoteMessage message = decoded(text);
                EXPECT_EQ(decoded(toString(MessageCodec::encode(message))), message) << text;
                ++decodedCount;
            } catch (const JsonError&) {
                ++refusedCount;
            }
        }
    }
    // Both outcomes occur, so the damage is neither always fatal nor always harmless.
    EXPECT_GT(decodedCount, 100u);
    EXPECT_GT(refusedCount, 100u);
}

TEST(RemoteMessage, CaseCountFailuresCarryTheFixedDescription) {
    for (const std::string json : {"{}", R"({"Ping":{"nonce":1}})", R"({"ping":{"nonce":1},"pong":{"nonce":1}})"}) {
        try {
            decoded(json);
            ADD_FAILURE() << json << " decoded";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.description(), oneKey) << json;
        }
    }
}

}  // namespace
