#include "Platform/Audio/SoundCookie.h"

#include <gtest/gtest.h>

#include <optional>

using namespace kelderin;
namespace SoundCookie = platform::SoundCookie;

namespace {
// AAC-ELD, 48 kHz, stereo, 480-frame packets.
const Bytes config{0xf8, 0xe6, 0x50, 0x00};
}  // namespace

TEST(SoundCookie, WrapsTheConfigurationInAStreamDescriptor) {
    const Bytes cookie = SoundCookie::make(config, 96'000);
    const Bytes expected{
        0x03, 0x80, 0x80, 0x80, 0x24,  // elementary-stream descriptor, 36 bytes
        0x00, 0x00, 0x00,              // ES_ID 0, no flags
        0x04, 0x80, 0x80, 0x80, 0x16,  // decoder configuration, 22 bytes
        0x40, 0x15, 0x00, 0x00, 0x00,  // MPEG-4 audio, audio stream, no buffer size
        0x00, 0x01, 0x77, 0x00,        // maximum bit rate 96,000
        0x00, 0x01, 0x77, 0x00,        // average bit rate 96,000
        0x05, 0x80, 0x80, 0x80, 0x04, 0xf8, 0xe6, 0x50, 0x00,  // the configuration itself
        0x06, 0x80, 0x80, 0x80, 0x01, 0x02,                    // sync layer: predefined for files
    };
    EXPECT_EQ(cookie, expected);
    EXPECT_EQ(SoundCookie::audioSpecificConfig(cookie), config);
}

TEST(SoundCookie, ReadsEitherFormAndRefusesBrokenDescriptors) {
    const struct {
        const char* name;
        Bytes cookie;
        std::optional<Bytes> expected;
    } cases[] = {
        {"bare configuration", config, config},
        {"short sizes, a dependence, a URL and an OCR stream",
         {0x03, 0x1d, 0x00, 0x01, 0xe0, 0x00, 0x02, 0x02, 'a', 'b', 0x00, 0x03,  //
          0x04, 0x11, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,               //
          0x05, 0x02, 0xf8, 0xe6},
         Bytes{0xf8, 0xe6}},
        {"another descriptor before the decoder configuration",
         {0x03, 0x18, 0x00, 0x00, 0x00, 0x09, 0x01, 0xaa,  //
          0x04, 0x10, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0xf8},
         Bytes{0xf8}},
        {"empty", {}, std::nullopt},
        {"tag alone", {0x03}, std::nullopt},
        {"size longer than four bytes", {0x03, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, std::nullopt},
        {"size past the end", {0x03, 0x7f, 0x00, 0x00, 0x00}, std::nullopt},
        {"no decoder configuration", {0x03, 0x06, 0x00, 0x00, 0x00, 0x06, 0x01, 0x02}, std::nullopt},
        {"not MPEG-4 audio",
         {0x03, 0x15, 0x00, 0x00, 0x00, 0x04, 0x10, 0x6b, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x01, 0xf8},
         std::nullopt},
        {"empty configuration",
         {0x03, 0x14, 0x00, 0x00, 0x00, 0x04, 0x0f, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SoundCookie::audioSpecificConfig(c.cookie), c.expected) << c.name;

    // Every truncation of a good descriptor is refused.
    const Bytes cookie = SoundCookie::make(config, 96'000);
    for (std::size_t size = 1; size < cookie.size(); ++size)
        EXPECT_FALSE(SoundCookie::audioSpecificConfig(ByteView(cookie).first(size))) << size;
}
