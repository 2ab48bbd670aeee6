#pragma once

#include "Platform/Audio/SoundOutput.h"

#include <QByteArray>

#include <memory>
#include <vector>

class QAudioSink;
class QIODevice;

namespace platform {

// The default audio output through Qt Multimedia (PulseAudio, or PipeWire's PulseAudio server), in push mode.
class QtSoundOutput final : public SoundOutput {
public:
    // device: the id of an output (a PulseAudio sink name); empty or unknown: the default output.
    explicit QtSoundOutput(QByteArray device = {});
    ~QtSoundOutput() override;

    bool start() override;
    bool isRunning() const override { return stream_ != nullptr; }
    std::uint32_t write(const kelderin::PcmBuffer& buffer) override;
    std::int64_t framesPlayed() const override;
    void stop() override;

private:
    QByteArray device_;
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* stream_ = nullptr;  // owned by the sink while it runs
    std::vector<float> interleaved_;
};

}  // namespace platform
