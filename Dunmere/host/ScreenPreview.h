#pragma once

#include "Dunmere/host/ScreenGrabber.h"
#include "Kelderin/base/Bytes.h"
#include "Kelderin/base/Queue.h"

#include <QImage>

#include <functional>
#include <memory>
#include <optional>

namespace dunmere {

// The small JPEG still of one display that the host sends with health readings: 360 pixels wide, at most
// 40,960 bytes, and small enough that its preview message stays within the message size limit.
class ScreenPreview {
public:
    // grabber is used on the calling (main) thread; the scaling and encoding run on work; done runs on reply.
    ScreenPreview(std::shared_ptr<ScreenGrabber> grabber, std::shared_ptr<kelderin::Queue> work,
                  std::shared_ptr<kelderin::Queue> reply);

    // The preview of the display with this id, or of the first display when no display has it; done gets
    // none when there is no display, the grab fails or no quality fits.
    void makePreview(std::uint32_t displayID, std::function<void(std::optional<kelderin::Bytes>)> done);

    // The preview height for a display: height * 360 / width (width at least 1), fraction dropped, at least 1.
    static int previewHeight(int width, int height);
    // Whether a JPEG may be sent: at most MacPreview::maxBytes, and its preview message, whose Base64 grows
    // with every "/" written as "\/", within MessageCodec::maxBytes.
    static bool fits(const kelderin::Bytes& jpeg);
    // The picture scaled to the preview size and encoded as JPEG at quality 60, 40 and then 25, the first
    // that fits; none when none does.
    static std::optional<kelderin::Bytes> encode(const QImage& picture);

private:
    std::shared_ptr<ScreenGrabber> grabber_;
    std::shared_ptr<kelderin::Queue> work_;
    std::shared_ptr<kelderin::Queue> reply_;
};

}  // namespace dunmere
