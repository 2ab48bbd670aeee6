#include "Platform/Video/FakeVideoEncoder.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace platform {

using kelderin::Bytes;

std::function<std::unique_ptr<VideoEncoder>(const VideoEncoder::Settings&)> FakeVideoEncoder::factory(
    std::shared_ptr<State> state) {
    return [state](const Settings& settings) -> std::unique_ptr<VideoEncoder> {
        std::lock_guard lock(state->mutex);
        if (state->failWith != 0) throw EncoderError(state->failWith);
        state->created.push_back(settings);
        return std::make_unique<FakeVideoEncoder>(state);
    };
}

Picture FakeVideoEncoder::convert(const ScreenImage& image) {
    if (!image.pixels) return nullptr;
    return Picture(av_frame_alloc(), [](AVFrame* frame) { av_frame_free(&frame); });
}

Bytes FakeVideoEncoder::annexB(std::int64_t micros, bool keyframe) {
    Bytes out;
    out.reserve(32);
    auto append = [&out](std::initializer_list<std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) out.push_back(b);
    };
    append({0, 0, 0, 1, 0x09, 0xf0});  // access-unit delimiter
    if (keyframe) {
        append({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f});  // SPS
        append({0, 0, 1, 0x68, 0xee, 0x3c, 0x80});      // PPS
    }
    append({0, 0, 1, std::uint8_t(keyframe ? 0x65 : 0x41)});
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(std::uint8_t(std::uint64_t(micros) >> shift));
    out.push_back(0x80);  // the stop bit that ends every real NAL unit
    return out;
}

void FakeVideoEncoder::encode(const Picture& picture, std::int64_t micros, bool keyframe, const Sink& sink) {
    if (!picture) return;
    bool delayed = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->frames.push_back({micros, keyframe});
        delayed = state_->delayed;
    }
    if (!delayed) {
        const Bytes bytes = annexB(micros, keyframe);
        sink(Output{bytes, keyframe, micros});
        return;
    }
    if (pending_) {
        const Bytes bytes = annexB(pending_->micros, pending_->keyframe);
        sink(Output{bytes, pending_->keyframe, pending_->micros});
    }
    pending_ = Frame{micros, keyframe};
}

void FakeVideoEncoder::flush(const Sink& sink) {
    {
        std::lock_guard lock(state_->mutex);
        ++state_->flushes;
    }
    if (pending_) {
        const Bytes bytes = annexB(pending_->micros, pending_->keyframe);
        sink(Output{bytes, pending_->keyframe, pending_->micros});
        pending_.reset();
    }
}

void FakeVideoEncoder::setBitRate(std::int64_t bitRate, int expectedFrameRate) {
    std::lock_guard lock(state_->mutex);
    state_->rates.push_back({bitRate, expectedFrameRate});
}

}  // namespace platform
