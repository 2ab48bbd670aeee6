#include "Kelderin/protocol/MessageCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace kelderin;

namespace {

using M = RemoteMessage;
using Kind = JsonError::Kind;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

std::string encoded(const RemoteMessage& message) { return toString(MessageCodec::encode(message)); }
RemoteMessage decoded(std::string_view text) { return MessageCodec::decode(asBytes(text)); }

TEST(MessageCodec, RefusesNonFiniteDoublesOnEncode) {
    MacHealth health(0.5, 0.5, "fair", 80, true, 10, 1, {});
    health.celsius = nan;
    const kelderin::ScreenChrome chrome(0.03, 0.2, 0.8, ScreenChrome::Rect{0, 0.9, 1, infinity}, ScreenEdge::bottom);
    for (const RemoteMessage& message :
         {M(M::PointerAt{infinity, 0, 1, 1}), M(M::PointerAt{0, 0, 1, -infinity}), M(M::ClickLanded{0, nan}),
          M(M::PointerEdge{ScreenEdge::top, nan}), M(M::Input{InputEvent::Hover{0.5, nan}}), M(M::Health{health}),
          M(M::ScreenChrome{chrome})}) {
        try {
            MessageCodec::encode(message);
            ADD_FAILURE() << message.caseName() << " encoded";
        } catch (const JsonError& error) {
            EXPECT_EQ(error.kind(), Kind::invalidValue);
        }
    }
}

TEST(MessageCodec, CapsEncodedMessagesAtExactly65536Bytes) {
    // {"clipboard":{"text":""}} is 25 bytes around the text.
    const std::string fits(MessageCodec::maxBytes - 25, 'a');
    EXPECT_EQ(MessageCodec::encode(M::Clipboard{fits}).size(), MessageCodec::maxBytes);
    EXPECT_EQ(decoded(encoded(M::Clipboard{fits})), M(M::Clipboard{fits}));

    const auto tooLarge = [](const RemoteMessage& message) {
        try {
            MessageCodec::encode(message);
        } catch (const MessageCodec::CodecError& error) {
            return error.kind() == MessageCodec::CodecError::Kind::tooLarge;
        }
        return false;
    };
    EXPECT_TRUE(tooLarge(M::Clipboard{fits + "a"}));
    // Each line break is written as two bytes: 40,000 of them make 80,025 bytes of JSON.
    EXPECT_TRUE(tooLarge(M::Clipboard{std::string(40'000, '\n')}));
    // So are slashes, which the cap counts after escaping.
    EXPECT_TRUE(tooLarge(M::Clipboard{std::string(40'000, '/')}));
}

TEST(MessageCodec, RefusesOversizeInputBeforeReadingIt) {
    enum class Outcome { decoded, tooLarge, jsonError };
    const auto outcome = [](std::string_view text) {
        try {
            decoded(text);
            return Outcome::decoded;
        } catch (const MessageCodec::CodecError& error) {
            EXPECT_EQ(error.kind(), MessageCodec::CodecError::Kind::tooLarge);
            return Outcome::tooLarge;
        } catch (const JsonError&) {
            return Outcome::jsonError;
        }
    };
    // A valid message padded with spaces to the cap decodes; one byte more is refused whatever it holds,
    // even text the parser would have refused for its own reasons.
    std::string atCap = R"({"bye":{"reason":"not authorized"}})";
    atCap.resize(MessageCodec::maxBytes, ' ');
    EXPECT_EQ(decoded(atCap), M(M::Bye{"not authorized"}));
    EXPECT_EQ(outcome(atCap + " "), Outcome::tooLarge);
    EXPECT_EQ(outcome(std::string(MessageCodec::maxBytes + 1, '[')), Outcome::tooLarge);
    // Empty input and a JSON array are decoding errors, not tooLarge.
    EXPECT_EQ(outcome(""), Outcome::jsonError);
    EXPECT_EQ(outcome("[]"), Outcome::jsonError);
}

TEST(MessageCodec, LargestPreviewFitsUnderTheCap) {
    const Bytes jpeg(40'960, 0xab);
    const M preview = M::Preview{jpeg};
    const Bytes bytes = MessageCodec::encode(preview);
    EXPECT_EQ(bytes.size(), 54'616 + std::string(R"({"preview":{"_0":""}})").size());
    EXPECT_EQ(MessageCodec::decode(bytes), preview);
}

}  // namespace
