#include "Kelderin/channels/MacSound.h"
#include "Platform/Audio/FakeSoundDecoder.h"
#include "Platform/Audio/FakeSoundEncoder.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Audio/SoundEncoder.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kelderin;
using namespace platform;

namespace {

PcmBuffer frames(std::uint32_t channels, std::uint32_t count) {
    PcmBuffer buffer(channels, count);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < count; ++i) buffer.plane(c)[i] = 0.25f * float(i % 7) / 7.0f;
    buffer.setFrameLength(count);
    return buffer;
}

struct Codecs {
    const char* name;
    SoundEncoderFactory encoders;
    SoundDecoderFactory decoders;
};

}  // namespace

// The fake keeps the real codec's contract, so what a test learns with it holds with the real one.
TEST(SoundCoding, TheFakeAndTheRealCodecKeepTheSameContract) {
    const Codecs codecs[] = {
        {"real", SoundEncoder::factory(), SoundDecoder::factory()},
        {"fake", FakeSoundEncoder::factory(std::make_shared<FakeSoundEncoder::Record>()),
         FakeSoundDecoder::factory(std::make_shared<FakeSoundDecoder::Record>())},
    };
    for (const Codecs& codec : codecs) {
        SCOPED_TRACE(codec.name);
        std::unique_ptr<SoundEncoding> encoder = codec.encoders();
        ASSERT_TRUE(encoder);
        EXPECT_FALSE(encoder->magicCookie().empty());
        EXPECT_TRUE(encoder->encode(PcmBuffer(0, 480)).empty());
        auto packets = encoder->encode(frames(2, 1'000));
        EXPECT_EQ(packets.size(), 2u);
        EXPECT_EQ(encoder->pendingFrames(), 40u);
        for (auto& packet : encoder->encode(frames(1, 440))) packets.push_back(std::move(packet));
        EXPECT_EQ(packets.size(), 3u);
        EXPECT_EQ(encoder->pendingFrames(), 0u);

        std::unique_ptr<SoundDecoding> decoder = codec.decoders(encoder->magicCookie());
        ASSERT_TRUE(decoder);
        for (const Bytes& packet : packets) {
            const auto pcm = decoder->decode(packet);
            ASSERT_TRUE(pcm);
            EXPECT_EQ(pcm->channelCount(), MacSound::channels);
            EXPECT_EQ(pcm->frameLength(), MacSound::framesPerPacket);
        }
        EXPECT_FALSE(decoder->decode({}));
        EXPECT_FALSE(decoder->decode(Bytes(SoundDecoding::maximumPacketSize + 1, 0x5a)));
        EXPECT_TRUE(codec.decoders({})) << "an empty cookie makes an unprimed decoder";
    }
}

TEST(SoundCoding, TheFakesRecordWhatTheyAreGivenAndFailOnRequest) {
    auto encoded = std::make_shared<FakeSoundEncoder::Record>();
    const SoundEncoderFactory encoders = FakeSoundEncoder::factory(encoded);
    auto encoder = encoders();
    ASSERT_TRUE(encoder);
    const auto packets = encoder->encode(frames(1, 960));
    EXPECT_EQ(packets, (std::vector<Bytes>{FakeSoundEncoder::packetBytes(0), FakeSoundEncoder::packetBytes(1)}));
    encoded->failing = true;
    EXPECT_TRUE(encoder->encode(frames(2, 480)).empty()) << "a codec error loses the chunk";
    encoded->failing = false;
    EXPECT_EQ(encoder->encode(frames(2, 480)), (std::vector<Bytes>{FakeSoundEncoder::packetBytes(3)}))
        << "the lost chunk leaves a gap in the numbers";
    EXPECT_EQ(encoded->inputs, (std::vector<FakeSoundEncoder::Input>{{1, 960}, {2, 480}, {2, 480}}));
    EXPECT_EQ(encoded->packets.size(), 3u);
    encoded->unavailable = true;
    EXPECT_FALSE(encoders()) << "no codec, no encoder";
    EXPECT_EQ(encoded->created, 1);

    auto decoded = std::make_shared<FakeSoundDecoder::Record>();
    const SoundDecoderFactory decoders = FakeSoundDecoder::factory(decoded);
    auto decoder = decoders(encoder->magicCookie());
    ASSERT_TRUE(decoder);
    decoded->sample = 0.75f;
    const auto pcm = decoder->decode(packets[0]);
    ASSERT_TRUE(pcm);
    EXPECT_EQ(pcm->samples(1)[479], 0.75f);
    decoded->failing = true;
    EXPECT_FALSE(decoder->decode(packets[1]));
    EXPECT_EQ(decoded->cookies, (std::vector<Bytes>{encoded->cookie}));
    EXPECT_EQ(decoded->packets, packets);
    decoded->refuseCookies = true;
    EXPECT_FALSE(decoders(Bytes{1, 2}));
}
