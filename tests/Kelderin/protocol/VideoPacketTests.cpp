#include "Kelderin/protocol/VideoPacket.h"

#include <gtest/gtest.h>

using namespace kelderin;

namespace {

Bytes filled(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return bytes;
}

VideoPacket::DecodeError::Kind decodeFailure(ByteView bytes) {
    try {
        VideoPacket::decode(bytes);
    } catch (const VideoPacket::DecodeError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "decoded " << bytes.size() << " bytes that should fail";
    return {};
}

}  // namespace

TEST(VideoPacket, RoundTripsWithTheExactLayout) {
    struct Case {
        const char* name;
        VideoPacket packet;
        std::size_t size;
        std::uint8_t flags;
    };
    const Case cases[] = {
        {"HEVC keyframe with three sets",
         {true, true, 1, {filled(24, 1), filled(42, 2), filled(7, 3)}, filled(1000, 4)},
         1 + 8 + 1 + (2 + 24) + (2 + 42) + (2 + 7) + 1000,
         3},
        {"H.264 delta frame, nothing else", {false, false, 0x0102030405060708, {}, {}}, 10, 0},
        {"H.264 keyframe with an empty set", {true, false, UINT64_MAX, {Bytes{}, filled(3, 9)}, filled(5, 0)}, 22, 1},
        {"HEVC delta frame", {false, true, 42, {}, filled(64, 7)}, 74, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = c.packet.encode();
        ASSERT_EQ(encoded.size(), c.size);
        EXPECT_EQ(c.packet.encodedSize(), c.size);
        EXPECT_EQ(encoded[0], c.flags);
        EXPECT_EQ(encoded[9], c.packet.parameterSets.size());
        EXPECT_EQ(VideoPacket::decode(encoded), c.packet);

        // Parsed from a slice of a larger buffer, as a sealed frame's body arrives.
        Bytes framed{1, 0xee};
        c.packet.encode(framed);
        framed.push_back(0xee);
        EXPECT_EQ(VideoPacket::decode(ByteView(framed).subspan(2, c.size)), c.packet);
    }
    EXPECT_EQ(VideoPacket({false, false, 0x0102030405060708, {}, {}}).encode(),
              (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
}

TEST(VideoPacket, RefusesTruncatedAndOversizedInput) {
    using Kind = VideoPacket::DecodeError::Kind;
    const Bytes header{3, 0, 0, 0, 0, 0, 0, 0, 1};  // flags and timestamp, no set count
    auto with = [&](Bytes tail) {
        Bytes bytes = header;
        append(bytes, tail);
        return bytes;
    };
    const std::pair<const char*, Bytes> truncated[] = {
        {"empty", {}},
        {"nine bytes", header},
        {"two sets announced, one present", with({2, 0, 2, 0xaa, 0xbb})},
        {"set length one past the end", with({1, 0, 3, 0xaa, 0xbb})},
        {"one byte of a set length", with({1, 0})},
        {"set length with nothing after", with({1, 0, 1})},
    };
    for (const auto& [name, bytes] : truncated) EXPECT_EQ(decodeFailure(bytes), Kind::truncated) << name;

    EXPECT_EQ(decodeFailure(Bytes(VideoPacket::maxSize + 1, 0)), Kind::tooLarge);
    // tooLarge is decided before any field is read.
    EXPECT_EQ(decodeFailure(with(Bytes(VideoPacket::maxSize - 8, 0xff))), Kind::tooLarge);

    const VideoPacket set = VideoPacket::decode(with({1, 0, 2, 0xaa, 0xbb}));
    EXPECT_EQ(set.parameterSets, std::vector<Bytes>{(Bytes{0xaa, 0xbb})}) << "a set may end at the last byte";
    EXPECT_TRUE(set.data.empty());

    const Bytes largest = with(Bytes(VideoPacket::maxSize - 9, 0));  // n = 0, then data
    ASSERT_EQ(largest.size(), VideoPacket::maxSize);
    EXPECT_EQ(VideoPacket::decode(largest).data.size(), VideoPacket::maxSize - 10);
}

TEST(VideoPacket, IgnoresUnknownFlagBits) {
    Bytes bytes(10, 0);
    bytes[0] = 0xfc;
    const VideoPacket packet = VideoPacket::decode(bytes);
    EXPECT_FALSE(packet.isKeyframe);
    EXPECT_FALSE(packet.isHEVC);
    bytes[0] = 0xff;
    EXPECT_TRUE(VideoPacket::decode(bytes).isKeyframe);
    EXPECT_TRUE(VideoPacket::decode(bytes).isHEVC);
}

TEST(VideoPacket, EncodingCapsTheSetCountAndEachSetLength) {
    VideoPacket many{true, false, 5, {}, filled(3, 0)};
    for (int i = 0; i < 300; ++i) many.parameterSets.push_back(Bytes{static_cast<std::uint8_t>(i)});
    const Bytes encoded = many.encode();
    EXPECT_EQ(encoded[9], 255);
    const VideoPacket decoded = VideoPacket::decode(encoded);
    EXPECT_EQ(decoded.parameterSets, std::vector<Bytes>(many.parameterSets.begin(), many.parameterSets.begin() + 255));
    EXPECT_EQ(decoded.data, many.data);

    const VideoPacket longSet{true, true, 5, {filled(70'000, 1)}, filled(8, 2)};
    const Bytes encodedLong = longSet.encode();
    EXPECT_EQ(encodedLong[10], 0xff);
    EXPECT_EQ(encodedLong[11], 0xff);
    const VideoPacket decodedLong = VideoPacket::decode(encodedLong);
    EXPECT_EQ(decodedLong.parameterSets.at(0), Bytes(longSet.parameterSets[0].begin(), longSet.parameterSets[0].begin() + 65'535));
    EXPECT_EQ(decodedLong.data, longSet.data);
}
