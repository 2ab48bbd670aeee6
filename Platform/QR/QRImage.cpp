#include "Platform/QR/QRImage.h"

#include <qrencode.h>

#include <memory>

namespace platform {

std::optional<QImage> makeQRImage(std::string_view text) {
    // Encoded as raw bytes, so every UTF-8 sequence goes in unchanged; version 0 lets the encoder pick the size.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;

    const int modules = code->width + 2 * qrQuietZoneModules;
    const int side = modules * qrPixelsPerModule;
    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull()) return std::nullopt;
    image.fill(255);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // Bit 0 of each module byte is dark (1) or light (0); the other bits describe its role.
            if (!(code->data[y * code->width + x] & 1)) continue;
            const int left = (x + qrQuietZoneModules) * qrPixelsPerModule;
            const int top = (y + qrQuietZoneModules) * qrPixelsPerModule;
            for (int row = top; row < top + qrPixelsPerModule; ++row) {
                std::fill_n(image.scanLine(row) + left, qrPixelsPerModule, uchar(0));
            }
        }
    }
    return image;
}

}  // namespace platform
