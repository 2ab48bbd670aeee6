#include "Dunmere/capture/Packetizer.h"

#include "Platform/Video/VideoEncoder.h"
#include "support/VideoDecoding.h"

#include <gtest/gtest.h>

#include <cmath>

using dunmere::Packetizer;
using kelderin::Bytes;
using kelderin::VideoPacket;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes withLength(const Bytes& nal) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    return concat({{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}, nal});
}

const Bytes start4{0, 0, 0, 1};
const Bytes start3{0, 0, 1};
// H.264
const Bytes aud264{0x09, 0xf0};
const Bytes sps264{0x67, 0x64, 0x00, 0x1f, 0xac};
const Bytes pps264{0x68, 0xee, 0x3c, 0x80};
const Bytes sei264{0x06, 0x05, 0x01, 0x80};
const Bytes idr264{0x65, 0x88, 0x84, 0x00, 0x21};  // a slice may hold "00 00" followed by a non-start byte
const Bytes p264{0x41, 0x9a, 0x02};
// HEVC
const Bytes audHevc{0x46, 0x01, 0x50};
const Bytes vps{0x40, 0x01, 0x0c};
const Bytes spsHevc{0x42, 0x01, 0x01};
const Bytes ppsHevc{0x44, 0x01, 0xc1};
const Bytes idrHevc{0x26, 0x01, 0xaf};
const Bytes trailHevc{0x02, 0x01, 0xd0};

TEST(Packetizer, SplitsParameterSetsDropsDelimitersAndPrefixesLengths) {
    struct Case {
        const char* name;
        bool hevc;
        bool key;
        Bytes annexB;
        std::vector<Bytes> sets;
        Bytes data;
    };
    const Case cases[] = {
        {"H.264 keyframe, mixed start codes", false, true,
         concat({start4, aud264, start4, sps264, start4, pps264, start3, sei264, start3, idr264}),
         {sps264, pps264}, concat({withLength(sei264), withLength(idr264)})},
        {"H.264 P-frame", false, false, concat({start4, aud264, start3, p264}), {}, withLength(p264)},
        {"H.264 sets in a non-keyframe leave the packet", false, false,
         concat({start4, sps264, start4, pps264, start3, p264}), {}, withLength(p264)},
        {"trailing zero bytes belong to no NAL", false, false, concat({start3, p264, {0, 0}, start3, p264, {0}}), {},
         concat({withLength(p264), withLength(p264)})},
        {"HEVC sets come out as VPS, SPS, PPS", true, true,
         concat({start4, audHevc, start4, ppsHevc, start4, spsHevc, start4, vps, start4, idrHevc}),
         {vps, spsHevc, ppsHevc}, withLength(idrHevc)},
        {"HEVC trailing picture", true, false, concat({start4, audHevc, start3, trailHevc}), {}, withLength(trailHevc)},
    };
    for (const Case& c : cases) {
        Packetizer packetizer(c.hevc);
        const auto packet = packetizer.packet(c.annexB, c.key, 42);
        ASSERT_TRUE(packet) << c.name;
        EXPECT_EQ(packet->isKeyframe, c.key) << c.name;
        EXPECT_EQ(packet->isHEVC, c.hevc) << c.name;
        EXPECT_EQ(packet->timestampMicros, 42u) << c.name;
        EXPECT_EQ(packet->parameterSets, c.sets) << c.name;
        EXPECT_EQ(packet->data, c.data) << c.name;
    }
}

TEST(Packetizer, KeyframeWithoutSetsGetsTheStreamsLastOnesAndEmptyFrameGivesNothing) {
    Packetizer packetizer(false);
    EXPECT_FALSE(packetizer.packet(concat({start4, aud264}), false, 1));
    EXPECT_FALSE(packetizer.packet({}, true, 1));
    ASSERT_TRUE(packetizer.packet(concat({start4, sps264, start4, pps264, start3, idr264}), true, 2));
    const auto later = packetizer.packet(concat({start3, idr264}), true, 3);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->parameterSets, (std::vector<Bytes>{sps264, pps264}));
}

TEST(Packetizer, TimestampIsTheWholeMicrosecondsOfANonNegativeTime) {
    EXPECT_EQ(dunmere::timestampMicros(-0.5), 0u);
    EXPECT_EQ(dunmere::timestampMicros(1.2345678), 1'234'567u);
    EXPECT_EQ(dunmere::timestampMicros(std::nan("")), 0u);
    EXPECT_EQ(dunmere::timestampMicros(0), 0u);
}

// A moving square on a gradient, in the capture's pixel layout.
std::vector<std::uint8_t> picture(int width, int height, int frame) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(std::size_t(y) * width + x) * 4];
            const bool square = x >= frame * 7 % width && x < frame * 7 % width + 40 && y >= 60 && y < 100;
            p[0] = square ? 255 : std::uint8_t(x);
            p[1] = square ? 40 : std::uint8_t(y);
            p[2] = square ? 20 : std::uint8_t(x + y);
            p[3] = 0;
        }
    }
    return pixels;
}

// Real encoder output, packetized and read back as the phone does.
class PacketizerOnEncoder : public ::testing::TestWithParam<const char*> {};

TEST_P(PacketizerOnEncoder, PacketsDecodeThroughTheirOwnParameterSets) {
    const std::string name = GetParam();
    const bool hevc = name == "libx265";
    const int width = 320, height = 240;
    auto encoder = platform::makeVideoEncoder({width, height, false, 1'000'000, 30}, {name});
    ASSERT_EQ(encoder->isHEVC(), hevc);
    Packetizer packetizer(hevc);
    std::vector<VideoPacket> packets;
    auto sink = [&](const platform::VideoEncoder::Output& output) {
        if (auto packet = packetizer.packet(output.annexB, output.isKeyframe, std::uint64_t(output.micros)))
            packets.push_back(std::move(*packet));
    };
    const int frames = 20;
    for (int i = 0; i < frames; ++i) {
        const auto pixels = picture(width, height, i);
        auto converted = encoder->convert({pixels.data(), width, height, width * 4});
        ASSERT_TRUE(converted);
        encoder->encode(converted, 1'000'000 + i * 33'333, i == 0 || i == 10, sink);
    }
    encoder->flush(sink);
    ASSERT_EQ(packets.size(), std::size_t(frames));

    const std::vector<int> setTypes = hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
    auto typeOf = [&](kelderin::ByteView nal) { return hevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f; };
    for (int i = 0; i < frames; ++i) {
        const VideoPacket& p = packets[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(p.isKeyframe, i == 0 || i == 10);
        EXPECT_EQ(p.timestampMicros, std::uint64_t(1'000'000 + i * 33'333));
        std::vector<int> types;
        for (const auto& set : p.parameterSets) types.push_back(typeOf(set));
        EXPECT_EQ(types, p.isKeyframe ? setTypes : std::vector<int>{});
        const auto nals = testsupport::lengthPrefixedNals(p.data);
        ASSERT_TRUE(nals);
        for (auto nal : *nals) {
            const int type = typeOf(nal);
            EXPECT_TRUE(std::find(setTypes.begin(), setTypes.end(), type) == setTypes.end()) << type;
            EXPECT_NE(type, hevc ? 35 : 9);  // no access-unit delimiter
        }
    }

    testsupport::PacketDecoder decoder(packets[0]);
    ASSERT_TRUE(decoder.opened());
    for (const VideoPacket& p : packets) EXPECT_TRUE(decoder.decode(p));
    decoder.finish();
    EXPECT_EQ(decoder.frames, frames);
    EXPECT_EQ(decoder.width, width);
    EXPECT_EQ(decoder.height, height);
}

INSTANTIATE_TEST_SUITE_P(Encoders, PacketizerOnEncoder, ::testing::Values("libx264", "libx265"));

TEST(VideoEncoderChoice, NoCandidateOpensGivesTheLastStatus) {
    try {
        platform::makeVideoEncoder({320, 240, false, 1'000'000, 30}, {"no_such_encoder"});
        FAIL() << "an encoder was made";
    } catch (const platform::EncoderError& error) {
        EXPECT_EQ(error.status(), AVERROR_ENCODER_NOT_FOUND);
    }
}

}  // namespace
