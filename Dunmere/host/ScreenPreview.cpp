#include "Dunmere/host/ScreenPreview.h"

#include "Kelderin/protocol/HostRecords.h"
#include "Kelderin/protocol/MessageCodec.h"

#include <QBuffer>

#include <algorithm>
#include <array>

namespace dunmere {

ScreenPreview::ScreenPreview(std::shared_ptr<ScreenGrabber> grabber, std::shared_ptr<kelderin::Queue> work,
                             std::shared_ptr<kelderin::Queue> reply)
    : grabber_(std::move(grabber)), work_(std::move(work)), reply_(std::move(reply)) {}

int ScreenPreview::previewHeight(int width, int height) {
    const long long scaled = static_cast<long long>(std::max(height, 0)) * kelderin::MacPreview::width /
                             std::max(width, 1);
    return static_cast<int>(std::clamp<long long>(scaled, 1, 1 << 16));
}

bool ScreenPreview::fits(const kelderin::Bytes& jpeg) {
    if (jpeg.empty() || jpeg.size() > kelderin::MacPreview::maxBytes) return false;
    try {
        kelderin::MessageCodec::encode(kelderin::RemoteMessage::Preview{jpeg});
        return true;
    } catch (const kelderin::MessageCodec::CodecError&) {
        return false;
    }
}

std::optional<kelderin::Bytes> ScreenPreview::encode(const QImage& picture) {
    if (picture.isNull()) return std::nullopt;
    const QImage scaled = picture.scaled(kelderin::MacPreview::width, previewHeight(picture.width(), picture.height()),
                                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    for (const int quality : std::array{60, 40, 25}) {
        QByteArray data;
        QBuffer buffer(&data);
        buffer.open(QIODevice::WriteOnly);
        if (!scaled.save(&buffer, "JPEG", quality)) return std::nullopt;
        auto jpeg = kelderin::fromQByteArray(data);
        if (fits(jpeg)) return jpeg;
    }
    return std::nullopt;
}

void ScreenPreview::makePreview(std::uint32_t displayID, std::function<void(std::optional<kelderin::Bytes>)> done) {
    const auto displays = grabber_->displays();
    const auto chosen = std::find_if(displays.begin(), displays.end(),
                                     [&](const ScreenGrabber::Display& display) { return display.id == displayID; });
    QImage picture;
    if (!displays.empty()) picture = grabber_->grab(chosen != displays.end() ? chosen->id : displays.front().id);
    if (picture.isNull()) {
        reply_->post([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    // Scaling a full display and three encodings are the slow part: kept off the grabbing thread.
    work_->post([picture = std::move(picture), reply = reply_, done = std::move(done)]() mutable {
        reply->post([jpeg = encode(picture), done = std::move(done)]() mutable { done(std::move(jpeg)); });
    });
}

}  // namespace dunmere
