#pragma once

#include "Platform/Audio/SoundOutput.h"

#include <memory>
#include <vector>

class QAudioSink;
class QIODevice;

namespace platform {

// The default audio output through Qt Multimedia (PulseAudio, or PipeWire's PulseAudio server), in push mode.
class QtSoundOutput final : public SoundOutput {
public:
    QtSoundOutput();
    ~QtSoundOutput() override;

    bool start() override;
    bool isRunning() const override { return device_ != nullptr; }
    void write(const kelderin::PcmBuffer& buffer) override;
    std::int64_t framesPlayed() const override;
    void stop() override;

private:
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* device_ = nullptr;  // owned by the sink while it runs
    std::vector<float> interleaved_;
};

}  // namespace platform
