#include "Kelderin/link/FrameDecoder.h"
#include "Kelderin/link/Framing.h"

#include <gtest/gtest.h>

#include <random>

using namespace kelderin;

namespace {

Bytes frameOf(const Bytes& payload) { return Framing::encode(payload); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) append(out, part);
    return out;
}

Bytes header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

}  // namespace

TEST(Framing, EncodePrefixesTheBigEndianLengthUpToTheVideoCap) {
    const Bytes frame = Framing::encode(Bytes(300, 0xab));
    ASSERT_EQ(frame.size(), 304u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{0x00, 0x00, 0x01, 0x2c}));
    EXPECT_EQ(Bytes(frame.begin() + 4, frame.end()), Bytes(300, 0xab));

    EXPECT_EQ(Framing::encode({}), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Framing::encode(Bytes(Framing::maxVideoFrame, 1)).size(), 3'145'796u);
    try {
        Framing::encode(Bytes(Framing::maxVideoFrame + 1, 1));
        FAIL() << "a payload over the cap was encoded";
    } catch (const Framing::FramingError& error) {
        EXPECT_EQ(error.kind(), Framing::FramingError::Kind::tooLarge);
    }
}

TEST(FrameDecoder, CutsChunksIntoWholePayloadsInArrivalOrder) {
    const Bytes a = toBytes("first"), b = toBytes("second!"), big(1000, 0x5a);
    const Bytes bigFrame = frameOf(big);
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<std::vector<Bytes>> expected;  // payloads returned by each push
        Bytes bufferAfter;
    };
    const Case cases[] = {
        {"two frames in one chunk", {concat({frameOf(a), frameOf(b)})}, {{a, b}}, {}},
        {"one frame over three chunks",
         {Bytes(bigFrame.begin(), bigFrame.begin() + 2), Bytes(bigFrame.begin() + 2, bigFrame.begin() + 600),
          Bytes(bigFrame.begin() + 600, bigFrame.end())},
         {{}, {}, {big}},
         {}},
        {"chunk ending inside the header keeps the header bytes", {Bytes{0, 0, 0}}, {{}}, Bytes{0, 0, 0}},
        {"zero-length frame", {Bytes{0, 0, 0, 0}}, {{Bytes{}}}, {}},
        {"zero-length frame between two others", {concat({frameOf(a), Bytes{0, 0, 0, 0}, frameOf(b)})}, {{a, {}, b}}, {}},
        {"whole frame then part of the next",
         {concat({frameOf(a), Bytes{0, 0, 0, 7, 's', 'e'}})},
         {{a}},
         Bytes{0, 0, 0, 7, 's', 'e'}},
        {"empty pushes change nothing", {Bytes{}, Bytes{0, 0}, Bytes{}, Bytes{0, 0}}, {{}, {}, {}, {Bytes{}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder decoder(Framing::maxChannelFrame);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) EXPECT_EQ(decoder.push(c.chunks[i]), c.expected[i]) << i;
        EXPECT_EQ(decoder.buffer(), c.bufferAfter);
    }
}

TEST(FrameDecoder, ReassemblesAnyChunkingOfAStreamOfFrames) {
    std::mt19937 random(7);
    std::vector<Bytes> payloads;
    Bytes stream;
    for (int i = 0; i < 200; ++i) {
        Bytes payload(random() % 3000);
        for (auto& byte : payload) byte = static_cast<std::uint8_t>(random());
        append(stream, Framing::encode(payload));
        payloads.push_back(std::move(payload));
    }
    for (std::size_t maxChunk : {1u, 3u, 4u, 5u, 977u, 65'536u}) {
        FrameDecoder decoder(Framing::maxChannelFrame);
        std::vector<Bytes> received;
        for (std::size_t offset = 0; offset < stream.size();) {
            const std::size_t size = std::min<std::size_t>(1 + random() % maxChunk, stream.size() - offset);
            for (auto& payload : decoder.push(ByteView(stream).subspan(offset, size))) received.push_back(payload);
            offset += size;
        }
        EXPECT_EQ(received, payloads) << "chunks of at most " << maxChunk;
        EXPECT_TRUE(decoder.buffer().empty());
    }
}

TEST(FrameDecoder, RefusesAnOversizedHeaderBeforeItsPayloadArrives) {
    FrameDecoder atLimit(Framing::maxChannelFrame);
    EXPECT_TRUE(atLimit.push(header(262'209)).empty()) << "a header at the limit is accepted";
    EXPECT_TRUE(atLimit.push(Bytes(262'208, 1)).empty());
    EXPECT_EQ(atLimit.push(Bytes{1}).at(0).size(), 262'209u);

    FrameDecoder overLimit(Framing::maxChannelFrame);
    EXPECT_TRUE(overLimit.push(Bytes{0x00, 0x04, 0x00}).empty()) << "three header bytes cannot be judged yet";
    try {
        overLimit.push(Bytes{0x42});  // 0x00040042 = 262,210, with no payload byte received
        FAIL() << "an oversized header was accepted";
    } catch (const Framing::FramingError& error) {
        EXPECT_EQ(error.kind(), Framing::FramingError::Kind::tooLarge);
    }

    FrameDecoder client(Framing::maxVideoFrame);
    EXPECT_TRUE(client.push(header(3'145'792)).empty());
    EXPECT_THROW(FrameDecoder(Framing::maxVideoFrame).push(header(3'145'793)), Framing::FramingError);
    EXPECT_THROW(FrameDecoder(Framing::maxVideoFrame).push(header(0xffffffff)), Framing::FramingError);
}

TEST(FrameDecoder, APushThatMeetsAnOversizedHeaderYieldsNoFrames) {
    FrameDecoder decoder(16);
    const Bytes partial = {0, 0, 0, 2, 'h'};
    EXPECT_TRUE(decoder.push(partial).empty());
    // Completes the held frame, carries a whole second frame, then announces 17 bytes.
    const Bytes chunk = concat({Bytes{'i'}, frameOf(toBytes("ok")), header(17), Bytes{'x'}});
    EXPECT_THROW(decoder.push(chunk), Framing::FramingError);
    EXPECT_EQ(decoder.buffer(), concat({header(17), Bytes{'x'}})) << "the buffer holds the bytes from the bad header on";
}
