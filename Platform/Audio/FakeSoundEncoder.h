#pragma once

#include "Platform/Audio/SoundEncoding.h"

#include <memory>

namespace platform {

// An encoder for tests: it gathers frames into packets exactly as SoundEncoder does, and each full packet of
// MacSound::framesPerPacket frames comes out as the bytes 'F' and the packet's number (four bytes,
// big-endian, from 0), so a test can tell which packets went out and in what order. It records every input.
class FakeSoundEncoder final : public SoundEncoding {
public:
    struct Input {
        std::uint32_t channels = 0;
        std::uint32_t frames = 0;
        bool operator==(const Input&) const = default;
    };
    // What every encoder of one factory shares with the test.
    struct Record {
        kelderin::Bytes cookie{0xFA, 0xCE};
        bool unavailable = false;  // the factory makes nothing, as without the codec library
        bool failing = false;      // full packets are lost, as on a codec error
        int created = 0;
        std::vector<Input> inputs;
        std::vector<kelderin::Bytes> packets;  // every packet made, in order
    };

    explicit FakeSoundEncoder(std::shared_ptr<Record> record = std::make_shared<Record>());
    // Encoders that share `record`; nothing while it says the codec is unavailable.
    static SoundEncoderFactory factory(std::shared_ptr<Record> record);

    const Record& record() const { return *record_; }
    // The bytes of packet `number`.
    static kelderin::Bytes packetBytes(std::uint32_t number);

    const kelderin::Bytes& magicCookie() const override { return record_->cookie; }
    std::vector<kelderin::Bytes> encode(const kelderin::PcmBuffer& input) override;
    std::uint32_t pendingFrames() const override { return pending_; }

private:
    std::shared_ptr<Record> record_;
    std::uint32_t pending_ = 0;
    std::uint32_t chunks_ = 0;
};

}  // namespace platform
