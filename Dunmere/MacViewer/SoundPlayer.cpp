#include "Dunmere/MacViewer/SoundPlayer.h"

namespace dunmere {

using kelderin::MacSound::Frame;

SoundPlayer::SoundPlayer(std::unique_ptr<platform::SoundOutput> output, platform::SoundDecoderFactory makeDecoder)
    : output_(std::move(output)), makeDecoder_(std::move(makeDecoder)) {}

void SoundPlayer::handle(const Frame& frame) {
    switch (frame.kind()) {
    case Frame::Kind::setup:
        if (frame.bytes() == setup_ && decoder_) return;
        setup_ = frame.bytes();
        decoder_ = makeDecoder_(setup_);
        return;
    case Frame::Kind::packet:
        if (!decoder_) return;
        if (auto pcm = decoder_->decode(frame.bytes())) play(*pcm);
        return;
    case Frame::Kind::want:
        return;
    }
}

void SoundPlayer::play(const kelderin::PcmBuffer& buffer) {
    if (!output_->isRunning()) {
        if (!output_->start()) return;
        written_ = 0;
    }
    if (queued() > maxQueued) return;
    // Only what the output took waits to be played.
    written_ += output_->write(buffer);
}

void SoundPlayer::stop() {
    output_->stop();
    written_ = 0;
    decoder_.reset();
    setup_.clear();
}

std::int64_t SoundPlayer::queued() const { return written_ - output_->framesPlayed(); }

}  // namespace dunmere
