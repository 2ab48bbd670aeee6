#include "Platform/Audio/FakeSoundDecoder.h"

#include "Kelderin/channels/MacSound.h"

#include <algorithm>

namespace platform {

namespace MacSound = kelderin::MacSound;

FakeSoundDecoder::FakeSoundDecoder(kelderin::ByteView cookie, std::shared_ptr<Record> record)
    : record_(std::move(record)) {
    record_->cookies.emplace_back(cookie.begin(), cookie.end());
}

SoundDecoderFactory FakeSoundDecoder::factory(std::shared_ptr<Record> record) {
    return [record](kelderin::ByteView cookie) -> std::unique_ptr<SoundDecoding> {
        if (record->refuseCookies) return nullptr;
        return std::make_unique<FakeSoundDecoder>(cookie, record);
    };
}

std::optional<kelderin::PcmBuffer> FakeSoundDecoder::decode(kelderin::ByteView packet) {
    record_->packets.emplace_back(packet.begin(), packet.end());
    if (packet.empty() || packet.size() > maximumPacketSize || record_->failing) return std::nullopt;
    kelderin::PcmBuffer output(MacSound::channels, 2 * MacSound::framesPerPacket);
    for (std::uint32_t channel = 0; channel < MacSound::channels; ++channel)
        std::fill_n(output.plane(channel).begin(), MacSound::framesPerPacket, record_->sample);
    output.setFrameLength(MacSound::framesPerPacket);
    return output;
}

}  // namespace platform
