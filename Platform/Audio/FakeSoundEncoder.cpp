#include "Platform/Audio/FakeSoundEncoder.h"

#include "Kelderin/base/BigEndian.h"
#include "Kelderin/channels/MacSound.h"

#include <algorithm>

namespace platform {

using kelderin::Bytes;
namespace MacSound = kelderin::MacSound;

FakeSoundEncoder::FakeSoundEncoder(std::shared_ptr<Record> record) : record_(std::move(record)) { ++record_->created; }

SoundEncoderFactory FakeSoundEncoder::factory(std::shared_ptr<Record> record) {
    return [record]() -> std::unique_ptr<SoundEncoding> {
        if (record->unavailable) return nullptr;
        return std::make_unique<FakeSoundEncoder>(record);
    };
}

Bytes FakeSoundEncoder::packetBytes(std::uint32_t number) {
    Bytes bytes{'F'};
    kelderin::BigEndian::append(bytes, number);
    return bytes;
}

std::vector<Bytes> FakeSoundEncoder::encode(const kelderin::PcmBuffer& input) {
    record_->inputs.push_back({input.channelCount(), input.frameLength()});
    std::vector<Bytes> packets;
    if (input.channelCount() == 0 || input.frameLength() == 0) return packets;
    std::uint32_t offset = 0;
    while (offset < input.frameLength()) {
        const std::uint32_t n = std::min(input.frameLength() - offset, MacSound::framesPerPacket - pending_);
        pending_ += n;
        offset += n;
        if (pending_ < MacSound::framesPerPacket) continue;
        pending_ = 0;
        // Numbered by chunk, so a lost chunk leaves a gap as a lost packet would.
        const std::uint32_t number = chunks_++;
        if (record_->failing) continue;
        packets.push_back(packetBytes(number));
        record_->packets.push_back(packets.back());
    }
    return packets;
}

}  // namespace platform
