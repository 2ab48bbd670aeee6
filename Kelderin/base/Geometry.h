#pragma once

#include <algorithm>
#include <optional>

namespace kelderin {

// Plain geometry values in a top-left origin space (screen points, or fractions of a display).

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// A rectangle with a non-negative size; x and y are its least corner.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    static Rect from(Point origin, Size size) { return {origin.x, origin.y, size.width, size.height}; }

    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    Point centre() const { return {midX(), midY()}; }
    bool isEmpty() const { return !(width > 0 && height > 0); }

    // Half-open: the least edges belong to the rectangle, the greatest do not.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    // Closed: `other` lies wholly inside, edges may touch.
    bool contains(const Rect& other) const {
        return other.minX() >= minX() && other.maxX() <= maxX() && other.minY() >= minY() && other.maxY() <= maxY();
    }
    // The common part; nothing when the two do not meet. Rectangles that only touch share an empty rectangle.
    std::optional<Rect> intersection(const Rect& other) const {
        const double left = std::max(minX(), other.minX());
        const double top = std::max(minY(), other.minY());
        const double right = std::min(maxX(), other.maxX());
        const double bottom = std::min(maxY(), other.maxY());
        if (!(right >= left && bottom >= top)) return std::nullopt;
        return Rect{left, top, right - left, bottom - top};
    }
    // Moved in by dx on the left and right and by dy at the top and bottom (out, for negative values).
    Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
    Rect offsetBy(double dx, double dy) const { return {x + dx, y + dy, width, height}; }

    friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace kelderin
