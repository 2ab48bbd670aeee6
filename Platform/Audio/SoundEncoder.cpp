#include "Platform/Audio/SoundEncoder.h"

#include "Kelderin/channels/MacSound.h"
#include "Platform/Audio/SoundCookie.h"

// Declarations only: the library itself is opened with dlopen below, so the binary never links it.
#include <fdk-aac/aacenc_lib.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>

namespace platform {

using kelderin::Bytes;
using kelderin::PcmBuffer;
namespace MacSound = kelderin::MacSound;

struct SoundEncoder::Codec {
    void* library = nullptr;
    decltype(&aacEncOpen) open = nullptr;
    decltype(&aacEncClose) close = nullptr;
    decltype(&aacEncoder_SetParam) setParam = nullptr;
    decltype(&aacEncEncode) encode = nullptr;
    decltype(&aacEncInfo) info = nullptr;
    HANDLE_AACENCODER encoder = nullptr;

    Codec() = default;
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    ~Codec() {
        if (encoder) close(&encoder);
        if (library) dlclose(library);
    }

    template <typename Function>
    bool resolve(Function& function, const char* name) {
        function = reinterpret_cast<Function>(dlsym(library, name));
        return function != nullptr;
    }
};

static_assert(sizeof(INT_PCM) == sizeof(std::int16_t), "the library's samples fill SoundEncoder::interleaved_");

namespace {

// The library takes 16-bit samples; out-of-range input clips and NaN becomes silence.
INT_PCM toSample(float sample) {
    if (std::isnan(sample)) return 0;
    return static_cast<INT_PCM>(std::lrint(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

std::unique_ptr<SoundEncoder> SoundEncoder::create(const char* library) {
    auto codec = std::make_unique<Codec>();
    codec->library = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!codec->library) return nullptr;
    if (!codec->resolve(codec->open, "aacEncOpen") || !codec->resolve(codec->close, "aacEncClose") ||
        !codec->resolve(codec->setParam, "aacEncoder_SetParam") || !codec->resolve(codec->encode, "aacEncEncode") ||
        !codec->resolve(codec->info, "aacEncInfo"))
        return nullptr;
    if (codec->open(&codec->encoder, 0, MacSound::channels) != AACENC_OK) {
        codec->encoder = nullptr;
        return nullptr;
    }

    // AAC-ELD without SBR, so that one packet is exactly framesPerPacket frames; raw packets, no transport.
    const std::pair<AACENC_PARAM, UINT> parameters[] = {
        {AACENC_AOT, AOT_ER_AAC_ELD},
        {AACENC_SAMPLERATE, UINT(MacSound::sampleRate)},
        {AACENC_CHANNELMODE, MODE_2},
        {AACENC_CHANNELORDER, 1},  // left, right
        {AACENC_GRANULE_LENGTH, MacSound::framesPerPacket},
        {AACENC_SBR_MODE, 0},
        {AACENC_BITRATEMODE, 0},  // constant
        {AACENC_BITRATE, UINT(MacSound::bitRate)},
        {AACENC_TRANSMUX, TT_MP4_RAW},
    };
    for (const auto& [parameter, value] : parameters)
        if (codec->setParam(codec->encoder, parameter, value) != AACENC_OK) return nullptr;
    // A call without buffers applies the parameters.
    if (codec->encode(codec->encoder, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) return nullptr;

    AACENC_InfoStruct info{};
    if (codec->info(codec->encoder, &info) != AACENC_OK || info.frameLength != MacSound::framesPerPacket ||
        info.confSize == 0 || info.confSize > sizeof(info.confBuf))
        return nullptr;
    Bytes cookie = SoundCookie::make(kelderin::ByteView(info.confBuf, info.confSize), MacSound::bitRate);
    const std::size_t maximumPacketSize = std::max<std::size_t>(1'536, info.maxOutBufBytes);
    return std::unique_ptr<SoundEncoder>(new SoundEncoder(std::move(codec), std::move(cookie), maximumPacketSize));
}

SoundEncoderFactory SoundEncoder::factory() {
    return []() -> std::unique_ptr<SoundEncoding> { return create(); };
}

SoundEncoder::SoundEncoder(std::unique_ptr<Codec> codec, Bytes cookie, std::size_t maximumPacketSize)
    : codec_(std::move(codec)),
      magicCookie_(std::move(cookie)),
      pending_(MacSound::channels, MacSound::framesPerPacket),
      interleaved_(std::size_t{MacSound::channels} * MacSound::framesPerPacket),
      output_(maximumPacketSize) {}

SoundEncoder::~SoundEncoder() = default;

std::vector<Bytes> SoundEncoder::encode(const PcmBuffer& input) {
    std::vector<Bytes> packets;
    const std::uint32_t frames = input.frameLength();
    if (input.channelCount() == 0 || frames == 0) return packets;
    const std::uint32_t rightSource = std::min<std::uint32_t>(input.channelCount(), 2) - 1;
    std::uint32_t offset = 0;
    while (offset < frames) {
        const std::uint32_t fill = pending_.frameLength();
        const std::uint32_t n = std::min(frames - offset, MacSound::framesPerPacket - fill);
        const auto left = input.plane(0).subspan(offset, n);
        const auto right = input.plane(rightSource).subspan(offset, n);
        std::copy(left.begin(), left.end(), pending_.plane(0).begin() + fill);
        std::copy(right.begin(), right.end(), pending_.plane(1).begin() + fill);
        pending_.setFrameLength(fill + n);
        offset += n;
        if (pending_.frameLength() == MacSound::framesPerPacket) {
            convertPending(packets);
            pending_.setFrameLength(0);
        }
    }
    return packets;
}

// Encodes the full pending chunk. A codec error loses the chunk's samples and yields no packet.
void SoundEncoder::convertPending(std::vector<Bytes>& packets) {
    const auto left = pending_.plane(0);
    const auto right = pending_.plane(1);
    for (std::uint32_t i = 0; i < MacSound::framesPerPacket; ++i) {
        interleaved_[2 * i] = toSample(left[i]);
        interleaved_[2 * i + 1] = toSample(right[i]);
    }

    void* inBuffer = interleaved_.data();
    INT inIdentifier = IN_AUDIO_DATA;
    INT inSize = static_cast<INT>(interleaved_.size() * sizeof(INT_PCM));
    INT inElementSize = sizeof(INT_PCM);
    const AACENC_BufDesc in{1, &inBuffer, &inIdentifier, &inSize, &inElementSize};

    void* outBuffer = output_.data();
    INT outIdentifier = OUT_BITSTREAM_DATA;
    INT outSize = static_cast<INT>(output_.size());
    INT outElementSize = 1;
    const AACENC_BufDesc out{1, &outBuffer, &outIdentifier, &outSize, &outElementSize};

    AACENC_InArgs inArgs{static_cast<INT>(interleaved_.size()), 0};
    AACENC_OutArgs outArgs{};
    if (codec_->encode(codec_->encoder, &in, &out, &inArgs, &outArgs) != AACENC_OK) return;
    if (outArgs.numOutBytes <= 0 || std::size_t(outArgs.numOutBytes) > output_.size()) return;
    packets.emplace_back(output_.begin(), output_.begin() + outArgs.numOutBytes);
}

}  // namespace platform
