#include "Kelderin/channels/MacSound.h"
#include "Kelderin/channels/PcmBuffer.h"
#include "Kelderin/channels/SoundLevel.h"

#include <gtest/gtest.h>

#include <limits>

#include <optional>
#include <vector>

using namespace kelderin;
using MacSound::Frame;

namespace {
Bytes filled(std::size_t size, std::uint8_t first) {
    Bytes bytes(size, 0xab);
    bytes[0] = first;
    return bytes;
}
}  // namespace

TEST(MacSoundFrame, ReadsGoodFramesAndRefusesBadOnes) {
    const struct {
        const char* name;
        Bytes data;
        std::optional<Frame> expected;
    } cases[] = {
        {"empty", {}, std::nullopt},
        {"setup with an empty cookie", {1}, std::nullopt},
        {"packet with no bytes", {2}, std::nullopt},
        {"want with no flag", {3}, std::nullopt},
        {"setup", {1, 0xf8, 0xe8, 0x50}, Frame::setup({0xf8, 0xe8, 0x50})},
        {"packet", {2, 0x00, 0x01}, Frame::packet({0x00, 0x01})},
        {"want true", {3, 1}, Frame::want(true)},
        {"want false", {3, 0}, Frame::want(false)},
        {"want with another byte", {3, 2}, Frame::want(false)},
        {"want with two bytes", {3, 1, 0}, std::nullopt},
        {"kind 0", {0, 1}, std::nullopt},
        {"kind 4", {4, 1}, std::nullopt},
        {"kind 255", {255, 1, 2}, std::nullopt},
        {"largest packet", filled(8'192, 2), Frame::packet(Bytes(8'191, 0xab))},
        {"packet one byte too long", filled(8'193, 2), std::nullopt},
        {"setup one byte too long", filled(8'193, 1), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Frame::read(c.data), c.expected) << c.name;
}

TEST(MacSoundFrame, EncodesToTheWireFormAndBack) {
    EXPECT_EQ(Frame::want(true).encoded(), (Bytes{3, 1}));
    EXPECT_EQ(Frame::want(false).encoded(), (Bytes{3, 0}));
    EXPECT_EQ(Frame::setup({0x11, 0x22}).encoded(), (Bytes{1, 0x11, 0x22}));
    EXPECT_EQ(Frame::packet({0x33}).encoded(), (Bytes{2, 0x33}));

    // The body is a fresh copy of the bytes after the kind byte, independent of the input.
    Bytes wire{2, 9, 8, 7};
    auto frame = Frame::read(wire);
    wire[1] = 0;
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind(), Frame::Kind::packet);
    EXPECT_EQ(frame->bytes(), (Bytes{9, 8, 7}));

    EXPECT_NE(Frame::setup({1}), Frame::packet({1}));
    EXPECT_NE(Frame::want(true), Frame::want(false));
}

TEST(MacSound, DescribesTheAgreedFormats) {
    EXPECT_EQ(MacSound::aacFormat.formatID, 0x61616365u);  // 'aace'
    EXPECT_EQ(MacSound::aacFormat.framesPerPacket, 480u);
    EXPECT_EQ(MacSound::aacFormat.channelsPerFrame, 2u);
    EXPECT_EQ(MacSound::aacFormat.sampleRate, 48'000.0);
    EXPECT_FALSE(MacSound::pcmFormat.interleaved);
}

TEST(SoundLevel, RisesAtOnceAndFallsSmoothly) {
    SoundLevel level;
    const std::vector<float> fullScale(480, 1.0f);
    const std::vector<float> silence(480, 0.0f);
    const std::vector<float> minus20dB(480, 0.1f);

    EXPECT_EQ(level.update({}), 0.0) << "an empty block changes nothing";
    EXPECT_NEAR(level.update(minus20dB), 0.6, 1e-6) << "-20 dB reads 0.6";
    EXPECT_DOUBLE_EQ(level.update(fullScale), 1.0);
    EXPECT_DOUBLE_EQ(level.update({}), 1.0);
    EXPECT_DOUBLE_EQ(level.update(silence), 0.85);
    EXPECT_DOUBLE_EQ(level.update(silence), 0.7225);
    // A block quieter than the meter but above 0 falls toward it rather than to it.
    EXPECT_NEAR(level.update(minus20dB), 0.15 * 0.6 + 0.85 * 0.7225, 1e-6);
}

TEST(SoundLevel, IgnoresSamplesThatAreNotFinite) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    SoundLevel level;
    level.update(std::vector<float>(480, 0.1f));
    for (const float bad : {nan, infinity, -infinity}) {
        EXPECT_NEAR(level.update(std::vector<float>(480, bad)), 0.6, 1e-6) << bad << ": a block of nothing else changes nothing";
        std::vector<float> mixed(480, 1.0f);
        mixed[7] = bad;
        EXPECT_DOUBLE_EQ(level.update(mixed), 1.0) << bad << ": the other samples count";
        EXPECT_DOUBLE_EQ(level.update(std::vector<float>(480, 0.0f)), 0.85) << "the meter still falls afterwards";
        level.value = 0;
        level.update(std::vector<float>(480, 0.1f));
    }
}

TEST(PcmBuffer, KeepsItsPlanesAndClampsItsLength) {
    PcmBuffer buffer(2, 4);
    buffer.plane(1)[3] = 0.5f;
    buffer.setFrameLength(9);
    EXPECT_EQ(buffer.frameLength(), 4u);
    EXPECT_EQ(buffer.samples(1)[3], 0.5f);
    EXPECT_EQ(buffer.samples(0)[3], 0.0f);
    buffer.setFrameLength(2);
    EXPECT_EQ(buffer.samples(1).size(), 2u);
    EXPECT_THROW(buffer.plane(2), std::out_of_range);
}
