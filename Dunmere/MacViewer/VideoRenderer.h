#pragma once

#include "Dunmere/MacViewer/VideoLayer.h"
#include "Kelderin/base/Queue.h"
#include "Kelderin/protocol/VideoPacket.h"

#include <QImage>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace platform {
class VideoDecoder;
}

namespace dunmere {

// Shows the host's video stream: takes each packet the connection delivers, refuses what it cannot show (a frame
// before the first keyframe or after a decoding failure) so the caller asks for a keyframe, and decodes the rest
// on a thread of its own into both layers. Used on the main thread.
class VideoRenderer {
public:
    // Frames waiting for the decoder; beyond this the stream has fallen behind and waits for a keyframe.
    static constexpr int maxQueued = 4;

    struct Format {
        bool hevc = false;
        std::vector<kelderin::Bytes> parameterSets;
        int width = 0;
        friend bool operator==(const Format&, const Format&) = default;
    };

    VideoRenderer();
    ~VideoRenderer();
    VideoRenderer(const VideoRenderer&) = delete;
    VideoRenderer& operator=(const VideoRenderer&) = delete;

    // The picture the screen view shows, and a second one for a magnified view: the same decoded image.
    VideoLayer layer;
    VideoLayer loupeLayer;

    // Removes the picture and waits for a keyframe.
    void reset();
    // Drops what waits for the decoder and waits for a keyframe, keeping the picture on screen.
    void flush();
    // True when the frame was queued for decoding, false when it was refused.
    bool enqueue(const kelderin::VideoPacket& packet);
    // A still of one keyframe, decoded on its own, leaving the live stream alone.
    std::optional<QImage> snapshot(const kelderin::VideoPacket& packet) const;

    // Usable parameter sets for the codec, or nothing. keyframe: the frame's units in Annex-B with the sets in
    // front, which the check needs to learn the picture's size.
    static std::optional<Format> makeFormat(const std::vector<kelderin::Bytes>& parameterSets, bool hevc,
                                            kelderin::ByteView keyframe);
    // The frame's length-prefixed NAL units as Annex-B, the sets in front when given; nothing for empty data,
    // a zero length or a length past the end.
    static std::optional<kelderin::Bytes> makeSampleBuffer(kelderin::ByteView data,
                                                           const std::vector<kelderin::Bytes>* parameterSets);

    // The picture width this viewer asked the host for (0: none yet). A picture more than twice as wide is
    // refused as damaged video: a host that ignores the ask must not make the viewer decode and hold
    // pictures of any size it likes.
    void setAskedWidth(std::int64_t width);

    bool needsKeyframe() const { return needsKeyframe_; }
    // The stream's format since its last keyframe; null before one.
    const Format* format() const { return format_.get(); }
    // Waits until the decoder has taken every queued frame and its pictures reached the layers (for tests).
    void drain();

private:
    struct Shared;

    // Shared with the frames queued for the decoder: a frame carries it without copying its sets.
    std::shared_ptr<const Format> format_;
    bool needsKeyframe_ = true;
    std::int64_t askedWidth_ = 0;
    // The refusal of an oversized picture is logged once per ask, not at every keyframe the host sends.
    bool oversizeLogged_ = false;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<kelderin::SerialQueue> worker_;
};

}  // namespace dunmere
