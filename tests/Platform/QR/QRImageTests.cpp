#include "Platform/QR/QRImage.h"

#include <gtest/gtest.h>

#include <string>

namespace {

bool dark(const QImage& image, int moduleX, int moduleY) {
    // The module's centre pixel.
    return qGray(image.pixel(moduleX * 8 + 4, moduleY * 8 + 4)) < 128;
}

TEST(QRImage, EightPixelModulesInsideAFourModuleQuietZone) {
    const std::optional<QImage> image = platform::makeQRImage("farlink://pair?v=2&s=abc");
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), image->height());
    ASSERT_EQ(image->width() % 8, 0);
    const int modules = image->width() / 8;
    const int symbol = modules - 8;
    EXPECT_EQ((symbol - 17) % 4, 0) << "a QR symbol is 17 + 4 × version modules wide";
    for (int i = 0; i < modules; ++i) {
        for (int q = 0; q < 4; ++q) {
            EXPECT_FALSE(dark(*image, i, q));
            EXPECT_FALSE(dark(*image, q, i));
            EXPECT_FALSE(dark(*image, i, modules - 1 - q));
            EXPECT_FALSE(dark(*image, modules - 1 - q, i));
        }
    }
    // The top-left finder pattern: a dark ring, a light ring, a dark 3 × 3 centre.
    EXPECT_TRUE(dark(*image, 4, 4));
    EXPECT_TRUE(dark(*image, 10, 4));
    EXPECT_FALSE(dark(*image, 5, 5));
    EXPECT_TRUE(dark(*image, 7, 7));
    // Each module is uniform across its 8 × 8 pixels.
    EXPECT_EQ(image->pixel(4 * 8, 4 * 8), image->pixel(4 * 8 + 7, 4 * 8 + 7));
}

TEST(QRImage, TooLongForAnySymbolGivesNothing) {
    // Version 40 at level M holds at most 2331 bytes.
    EXPECT_TRUE(platform::makeQRImage(std::string(2331, 'a')));
    EXPECT_FALSE(platform::makeQRImage(std::string(2332, 'a')));
}

}  // namespace
