#include "Dunmere/MacViewer/VideoRenderer.h"

#include "Kelderin/base/ByteReader.h"
#include "Platform/Video/VideoDecoder.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace dunmere {

using kelderin::Bytes;
using kelderin::ByteView;
using kelderin::VideoPacket;

// What the main thread and the decoding thread share.
struct VideoRenderer::Shared {
    // Set by the decoder on damage (or when frames had to be dropped); read and cleared by the next enqueue.
    std::atomic<bool> failed{false};
    // Frames handed to the worker and not yet decoded.
    std::atomic<int> queued{0};
    // Bumped by reset and flush: pictures of frames queued before are not shown.
    std::atomic<std::uint64_t> generation{0};
    // Only the worker touches these.
    std::unique_ptr<platform::VideoDecoder> decoder;
    std::shared_ptr<const Format> decoderFormat;
};

// The decoder's thread (and the slice threads it starts) works for what the person is watching, frame by frame.
VideoRenderer::VideoRenderer()
    : shared_(std::make_shared<Shared>()),
      worker_(std::make_unique<kelderin::SerialQueue>("farlink.decode",
                                                      kelderin::SerialQueue::Priority::userInteractive)) {}

VideoRenderer::~VideoRenderer() {
    // The worker ends before the shared state it uses.
    worker_.reset();
}

std::optional<VideoRenderer::Format> VideoRenderer::makeFormat(const std::vector<Bytes>& parameterSets, bool hevc,
                                                               ByteView keyframe) {
    const auto size = platform::VideoDecoder::pictureSize(hevc, parameterSets, keyframe);
    if (!size) return std::nullopt;
    return Format{hevc, parameterSets, size->width()};
}

std::optional<Bytes> VideoRenderer::makeSampleBuffer(ByteView data, const std::vector<Bytes>* parameterSets) {
    if (data.empty()) return std::nullopt;
    Bytes out = parameterSets ? platform::VideoDecoder::annexB(*parameterSets) : Bytes();
    out.reserve(out.size() + data.size());
    kelderin::ByteReader reader(data);
    try {
        while (!reader.atEnd()) {
            const std::uint32_t length = reader.readUInt32();
            if (length == 0) return std::nullopt;
            const ByteView unit = reader.readView(length);
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), unit.begin(), unit.end());
        }
    } catch (const kelderin::ReadPastEnd&) {
        return std::nullopt;
    }
    return out;
}

void VideoRenderer::setAskedWidth(std::int64_t width) {
    askedWidth_ = std::max<std::int64_t>(width, 0);
    oversizeLogged_ = false;
}

void VideoRenderer::reset() {
    flush();
    format_.reset();
    layer.clear();
    loupeLayer.clear();
}

void VideoRenderer::flush() {
    needsKeyframe_ = true;
    ++shared_->generation;
    worker_->post([shared = shared_] {
        if (shared->decoder) shared->decoder->flush();
    });
}

bool VideoRenderer::enqueue(const VideoPacket& packet) {
    // 1. The decoder failed since the last frame: start over from a keyframe, keeping the picture.
    if (shared_->failed.exchange(false)) flush();

    // 2. Every keyframe brings its format; unusable sets leave the stream as it is.
    std::optional<Bytes> unit;
    if (packet.isKeyframe) {
        unit = makeSampleBuffer(packet.data, &packet.parameterSets);
        if (!unit) {
            // 5. Data that cannot be wrapped, keyframe or not.
            needsKeyframe_ = true;
            return false;
        }
        auto made = makeFormat(packet.parameterSets, packet.isHEVC, *unit);
        if (!made) return false;
        if (askedWidth_ > 0 && made->width > 2 * askedWidth_) {
            if (!oversizeLogged_)
                qWarning("Refusing video %d pixels wide: this viewer asked for %lld", made->width,
                         static_cast<long long>(askedWidth_));
            oversizeLogged_ = true;
            needsKeyframe_ = true;
            return false;
        }
        // A keyframe repeats the sets it came with: the frames keep the format they share.
        if (!format_ || *format_ != *made) format_ = std::make_shared<const Format>(std::move(*made));
        needsKeyframe_ = false;
    }
    // 3.
    if (!packet.isKeyframe && needsKeyframe_) return false;

    // 4.
    if (format_ && !packet.isKeyframe) unit = makeSampleBuffer(packet.data, nullptr);
    if (!format_ || !unit || shared_->queued.load() >= maxQueued) {
        // 5.
        needsKeyframe_ = true;
        return false;
    }
    ++shared_->queued;
    const std::uint64_t generation = shared_->generation;
    QPointer<QObject> context(&layer);
    const std::int64_t widthLimit = askedWidth_ > 0 ? 2 * askedWidth_ : std::numeric_limits<int>::max();
    worker_->post([this, context, shared = shared_, format = format_, unit = std::move(*unit), generation,
                   widthLimit] {
        const bool sameFormat =
            shared->decoderFormat == format || (shared->decoderFormat && *shared->decoderFormat == *format);
        if (!shared->decoder || !sameFormat) {
            // A new codec or new sets: a new decoder (kept while both stay the same).
            shared->decoder = platform::VideoDecoder::create(format->hevc, format->parameterSets);
        }
        shared->decoderFormat = format;
        platform::VideoDecoder::Result result;
        if (shared->decoder) result = shared->decoder->decode(unit);
        else result.failed = true;
        --shared->queued;
        // Sets sent inside a frame can change the size without a keyframe's check: such a picture is damage too.
        if (result.image && result.image->width() > widthLimit) {
            result.image.reset();
            result.failed = true;
        }
        if (result.failed) shared->failed = true;
        if (!result.image || generation != shared->generation) return;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, context, shared, image = std::move(*result.image), generation] {
                if (!context || generation != shared->generation) return;
                layer.show(image);
                loupeLayer.show(image);
            },
            Qt::QueuedConnection);
    });
    return true;
}

void VideoRenderer::drain() {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    worker_->post([&] {
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    lock.unlock();
    QCoreApplication::processEvents();
}

std::optional<QImage> VideoRenderer::snapshot(const VideoPacket& packet) const {
    if (!packet.isKeyframe) return std::nullopt;
    auto decoder = platform::VideoDecoder::create(packet.isHEVC, packet.parameterSets);
    const auto unit = makeSampleBuffer(packet.data, &packet.parameterSets);
    if (!decoder || !unit) return std::nullopt;
    auto result = decoder->decode(*unit);
    if (result.image) return result.image;
    return decoder->finish();
}

}  // namespace dunmere
