#include "Kelderin/channels/MacSound.h"
#include "Platform/Audio/SoundCookie.h"
#include "Platform/Audio/SoundDecoder.h"
#include "Platform/Audio/SoundEncoder.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <numbers>
#include <vector>

using namespace kelderin;
using platform::SoundDecoder;
using platform::SoundEncoder;

namespace {

// A sine of the given frequency and peak, continuing from `start` frames into the tone.
PcmBuffer tone(std::uint32_t channels, std::uint32_t frames, std::uint64_t start, double frequency, float peak) {
    PcmBuffer buffer(channels, frames);
    for (std::uint32_t c = 0; c < channels; ++c)
        for (std::uint32_t i = 0; i < frames; ++i)
            buffer.plane(c)[i] =
                peak * float(std::sin(2 * std::numbers::pi * frequency * double(start + i) / MacSound::sampleRate));
    buffer.setFrameLength(frames);
    return buffer;
}

// Encodes a 1 kHz tone fed in buffers of 441 frames, so that packets straddle calls.
std::vector<Bytes> encodeTone(SoundEncoder& encoder, std::uint32_t channels, int buffers) {
    std::vector<Bytes> packets;
    for (int b = 0; b < buffers; ++b) {
        auto more = encoder.encode(tone(channels, 441, std::uint64_t(b) * 441, 1'000, 0.5f));
        for (auto& packet : more) packets.push_back(std::move(packet));
    }
    return packets;
}

// Decodes every packet and returns each channel's samples end to end.
std::vector<std::vector<float>> decodeAll(SoundDecoder& decoder, const std::vector<Bytes>& packets) {
    std::vector<std::vector<float>> channels(MacSound::channels);
    for (const Bytes& packet : packets) {
        auto pcm = decoder.decode(packet);
        if (!pcm) continue;
        EXPECT_EQ(pcm->frameLength(), MacSound::framesPerPacket);
        for (std::uint32_t c = 0; c < MacSound::channels; ++c)
            channels[c].insert(channels[c].end(), pcm->samples(c).begin(), pcm->samples(c).end());
    }
    return channels;
}

double rms(std::span<const float> samples) {
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

// Upward zero crossings per second.
double frequency(std::span<const float> samples) {
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    return crossings * MacSound::sampleRate / double(samples.size());
}

std::unique_ptr<SoundEncoder> makeEncoder() {
    auto encoder = SoundEncoder::create();
    // This machine's test set-up installs the library (scripts/deps.sh): its absence is a failure here.
    EXPECT_TRUE(encoder) << SoundEncoder::defaultLibrary << " could not be loaded; run scripts/deps.sh";
    return encoder;
}

}  // namespace

TEST(SoundCodec, AToneComesBackAtTheSameFrequencyAndLevel) {
    auto encoder = makeEncoder();
    ASSERT_TRUE(encoder);
    // 109 x 441 = 48,069 frames: 100 whole packets and 69 frames pending.
    const auto packets = encodeTone(*encoder, 2, 109);
    EXPECT_EQ(encoder->pendingFrames(), 69u);
    ASSERT_EQ(packets.size(), 100u);
    std::size_t bytes = 0;
    for (const Bytes& packet : packets) {
        EXPECT_FALSE(packet.empty());
        EXPECT_LE(packet.size(), platform::SoundDecoding::maximumPacketSize);
        bytes += packet.size();
    }
    // Constant 96,000 bit/s: about 120 bytes a packet.
    EXPECT_NEAR(double(bytes) / double(packets.size()), 120.0, 12.0);

    auto decoder = SoundDecoder::create(encoder->magicCookie());
    ASSERT_TRUE(decoder);
    const auto decoded = decodeAll(*decoder, packets);
    ASSERT_EQ(decoded[0].size(), packets.size() * MacSound::framesPerPacket);
    // Past the codec's start-up delay the tone is steady.
    for (const auto& channel : decoded) {
        const auto steady = std::span<const float>(channel).subspan(4'800);
        EXPECT_NEAR(frequency(steady), 1'000.0, 5.0);
        EXPECT_NEAR(rms(steady), 0.5 / std::numbers::sqrt2, 0.02);
    }
}

TEST(SoundCodec, KeepsPartialPacketsPendingAcrossCalls) {
    auto encoder = makeEncoder();
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(encoder->encode(PcmBuffer(0, 480)).empty()) << "no channels";
    PcmBuffer empty(2, 480);
    EXPECT_TRUE(encoder->encode(empty).empty()) << "no frames";

    EXPECT_EQ(encoder->encode(tone(2, 1'000, 0, 1'000, 0.5f)).size(), 2u);
    EXPECT_EQ(encoder->pendingFrames(), 40u);
    EXPECT_TRUE(encoder->encode(PcmBuffer(0, 480)).empty());
    EXPECT_EQ(encoder->pendingFrames(), 40u) << "an empty input leaves what is pending";
    EXPECT_EQ(encoder->encode(tone(2, 440, 1'000, 1'000, 0.5f)).size(), 1u);
    EXPECT_EQ(encoder->pendingFrames(), 0u);
}

TEST(SoundCodec, SendsMonoAsTwoIdenticalChannelsAndIgnoresExtraChannels) {
    for (std::uint32_t channels : {1u, 3u}) {
        auto encoder = makeEncoder();
        ASSERT_TRUE(encoder);
        PcmBuffer input = tone(channels, 48'000, 0, 1'000, 0.5f);
        if (channels == 3) std::fill(input.plane(2).begin(), input.plane(2).end(), 0.9f);  // must not be heard
        auto decoder = SoundDecoder::create(encoder->magicCookie());
        ASSERT_TRUE(decoder);
        const auto decoded = decodeAll(*decoder, encoder->encode(input));
        ASSERT_EQ(decoded[0].size(), 100u * 480u);
        double largestDifference = 0;
        for (std::size_t i = 0; i < decoded[0].size(); ++i)
            largestDifference = std::max(largestDifference, double(std::abs(decoded[0][i] - decoded[1][i])));
        // Coding leaves the two sides a few thousandths apart; a side left silent or fed the third channel
        // would be off by half or more.
        EXPECT_LT(largestDifference, 0.02) << channels << " channels";
        EXPECT_NEAR(rms(std::span<const float>(decoded[1]).subspan(4'800)), 0.5 / std::numbers::sqrt2, 0.02);
    }
}

TEST(SoundCodec, DecodesWithEitherCookieFormAndRefusesBadPackets) {
    auto encoder = makeEncoder();
    ASSERT_TRUE(encoder);
    const auto packets = encodeTone(*encoder, 2, 20);
    ASSERT_FALSE(packets.empty());

    auto config = platform::SoundCookie::audioSpecificConfig(encoder->magicCookie());
    ASSERT_TRUE(config);
    EXPECT_NE(*config, encoder->magicCookie()) << "the encoder sends the descriptor form";
    auto fromDescriptor = SoundDecoder::create(encoder->magicCookie());
    auto fromBare = SoundDecoder::create(*config);
    ASSERT_TRUE(fromDescriptor && fromBare);
    EXPECT_EQ(decodeAll(*fromDescriptor, packets), decodeAll(*fromBare, packets));

    EXPECT_FALSE(fromBare->decode({}));
    EXPECT_FALSE(fromBare->decode(Bytes(4'097, 0x5a)));
    EXPECT_TRUE(fromBare->decode(packets.back())) << "a refused packet leaves the decoder working";

    // Unprimed, the decoder still takes packets one by one; whatever it makes of them, it must not fail hard.
    auto unprimed = SoundDecoder::create({});
    ASSERT_TRUE(unprimed);
    for (const Bytes& packet : packets) {
        auto pcm = unprimed->decode(packet);
        if (pcm) {
            EXPECT_LE(pcm->frameLength(), pcm->frameCapacity());
        }
    }
    EXPECT_FALSE(unprimed->decode(Bytes(4'097, 0x5a)));

    EXPECT_FALSE(SoundDecoder::create(Bytes{0x03, 0x80})) << "a truncated descriptor";
    EXPECT_FALSE(SoundDecoder::create(Bytes{0xff, 0xff, 0xff})) << "a configuration the codec cannot read";
}

TEST(SoundCodec, LoadsTheEncoderLibraryOnlyWhileAnEncoderLives) {
    // The binary never links the library: it is loaded by the encoder and released with it.
    auto loaded = [] {
        void* handle = dlopen(SoundEncoder::defaultLibrary, RTLD_NOW | RTLD_NOLOAD);
        if (handle) dlclose(handle);
        return handle != nullptr;
    };
    EXPECT_FALSE(loaded());
    {
        auto encoder = makeEncoder();
        ASSERT_TRUE(encoder);
        EXPECT_TRUE(loaded());
    }
    EXPECT_FALSE(loaded());
    EXPECT_FALSE(SoundEncoder::create("libfdk-aac-not-installed.so.2")) << "no library, no encoder";
}
