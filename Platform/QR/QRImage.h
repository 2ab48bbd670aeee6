#pragma once

#include <QImage>

#include <optional>
#include <string_view>

namespace platform {

// The QR code of a text's UTF-8 bytes at error-correction level M, each module 8 × 8 pixels, inside the
// standard white quiet zone of 4 modules. Nothing when the encoder refuses the text (too long) or fails.
std::optional<QImage> makeQRImage(std::string_view text);

inline constexpr int qrPixelsPerModule = 8;
inline constexpr int qrQuietZoneModules = 4;

}  // namespace platform
