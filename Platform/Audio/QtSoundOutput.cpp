#include "Platform/Audio/QtSoundOutput.h"

#include "Kelderin/channels/MacSound.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioDevice>
#include <QMediaDevices>

namespace platform {

namespace {

QAudioFormat pcmFormat() {
    QAudioFormat format;
    format.setSampleRate(static_cast<int>(kelderin::MacSound::sampleRate));
    format.setChannelCount(static_cast<int>(kelderin::MacSound::channels));
    format.setSampleFormat(QAudioFormat::Float);
    return format;
}

// Half a second of room: the player lets about 150 ms wait, so a write mostly fits whole; the sound server may
// still offer less (a stalled stream), and what does not fit is dropped and not counted.
constexpr qsizetype bufferBytes = 48'000 / 2 * 2 * sizeof(float);

}  // namespace

QtSoundOutput::QtSoundOutput(QByteArray device) : device_(std::move(device)) {}
QtSoundOutput::~QtSoundOutput() { stop(); }

bool QtSoundOutput::start() {
    if (stream_) return true;
    QAudioDevice output = QMediaDevices::defaultAudioOutput();
    for (const QAudioDevice& candidate : QMediaDevices::audioOutputs()) {
        if (!device_.isEmpty() && candidate.id() == device_) output = candidate;
    }
    sink_ = std::make_unique<QAudioSink>(output, pcmFormat());
    sink_->setBufferSize(bufferBytes);
    stream_ = sink_->start();
    if (!stream_ || sink_->error() != QAudio::NoError) {
        stream_ = nullptr;
        sink_.reset();
        return false;
    }
    return true;
}

std::uint32_t QtSoundOutput::write(const kelderin::PcmBuffer& buffer) {
    if (!stream_) return 0;
    const std::uint32_t frames = buffer.frameLength();
    const std::uint32_t channels = kelderin::MacSound::channels;
    interleaved_.resize(std::size_t(frames) * channels);
    for (std::uint32_t c = 0; c < channels; ++c) {
        // A mono buffer plays on both sides.
        const auto samples = buffer.samples(std::min(c, buffer.channelCount() - 1));
        for (std::uint32_t i = 0; i < frames; ++i) interleaved_[std::size_t(i) * channels + c] = samples[i];
    }
    // The sound server takes what it has room for (whole frames: it refuses parts of one) and the sink drops
    // the rest; only what was taken is counted.
    const qint64 wrote = stream_->write(reinterpret_cast<const char*>(interleaved_.data()),
                                        static_cast<qint64>(interleaved_.size() * sizeof(float)));
    return wrote > 0 ? static_cast<std::uint32_t>(wrote / qint64(channels * sizeof(float))) : 0;
}

std::int64_t QtSoundOutput::framesPlayed() const {
    if (!sink_) return 0;
    return sink_->processedUSecs() * static_cast<std::int64_t>(kelderin::MacSound::sampleRate) / 1'000'000;
}

void QtSoundOutput::stop() {
    if (sink_) sink_->reset();
    stream_ = nullptr;
    sink_.reset();
}

}  // namespace platform
