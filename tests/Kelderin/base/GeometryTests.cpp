#include "Kelderin/base/Geometry.h"

#include <gtest/gtest.h>

using namespace kelderin;

TEST(Geometry, RectContainmentAndIntersection) {
    const Rect r{10, 20, 30, 40};
    EXPECT_EQ(r.maxX(), 40);
    EXPECT_EQ(r.centre(), (Point{25, 40}));
    EXPECT_TRUE(r.contains(Point{10, 20}));
    EXPECT_FALSE(r.contains(Point{40, 30}));  // the far edges are outside
    EXPECT_TRUE(r.contains(Rect{10, 20, 30, 40}));
    EXPECT_FALSE(r.contains(Rect{9, 20, 5, 5}));

    EXPECT_EQ(r.intersection(Rect{30, 50, 100, 100}), (Rect{30, 50, 10, 10}));
    EXPECT_EQ(r.intersection(Rect{40, 20, 5, 5}), (Rect{40, 20, 0, 5}));  // touching
    EXPECT_TRUE(r.intersection(Rect{40, 20, 5, 5})->isEmpty());
    EXPECT_EQ(r.intersection(Rect{41, 20, 5, 5}), std::nullopt);
    EXPECT_EQ(r.insetBy(2, 3), (Rect{12, 23, 26, 34}));
    EXPECT_EQ(r.offsetBy(-10, 5), (Rect{0, 25, 30, 40}));
}
