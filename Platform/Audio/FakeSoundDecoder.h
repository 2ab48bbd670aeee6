#pragma once

#include "Platform/Audio/SoundDecoding.h"

#include <memory>
#include <vector>

namespace platform {

// A decoder for tests: every packet it takes becomes MacSound::framesPerPacket stereo frames holding one
// value, as SoundDecoder turns a packet into its frames; an empty or oversized packet gives nothing, as there.
// It records the cookie it was made for and every packet it was given.
class FakeSoundDecoder final : public SoundDecoding {
public:
    // What every decoder of one factory shares with the test.
    struct Record {
        bool refuseCookies = false;  // the factory makes nothing, as for a configuration it cannot read
        bool failing = false;        // packets give nothing, as on a decoding error
        float sample = 0.5f;         // the value of every decoded sample
        std::vector<kelderin::Bytes> cookies;  // one per decoder made
        std::vector<kelderin::Bytes> packets;  // every packet given to any of them, in order
    };

    explicit FakeSoundDecoder(kelderin::ByteView cookie, std::shared_ptr<Record> record = std::make_shared<Record>());
    static SoundDecoderFactory factory(std::shared_ptr<Record> record);

    const Record& record() const { return *record_; }

    std::optional<kelderin::PcmBuffer> decode(kelderin::ByteView packet) override;

private:
    std::shared_ptr<Record> record_;
};

}  // namespace platform
