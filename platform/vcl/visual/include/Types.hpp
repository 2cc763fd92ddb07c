// The Types unit: points and rectangles in pixels, laid out as the platform's POINT and RECT (right and
// bottom exclusive).
#pragma once

#include <algorithm>

#include "System.hpp"

struct TPoint {
    Integer X = 0;
    Integer Y = 0;
    friend bool operator==(const TPoint&, const TPoint&) = default;
};

struct TRect {
    Integer Left = 0;
    Integer Top = 0;
    Integer Right = 0;
    Integer Bottom = 0;

    Integer Width() const { return Right - Left; }
    Integer Height() const { return Bottom - Top; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
    bool Contains(const TPoint& p) const { return p.X >= Left && p.X < Right && p.Y >= Top && p.Y < Bottom; }
    friend bool operator==(const TRect&, const TRect&) = default;
};
static_assert(sizeof(TPoint) == 8 && sizeof(TRect) == 16,
              "TPoint and TRect keep the layout of POINT and RECT");

inline TPoint Point(Integer x, Integer y) {
    return TPoint{x, y};
}
inline TRect Rect(Integer left, Integer top, Integer right, Integer bottom) {
    return TRect{left, top, right, bottom};
}
inline TRect Bounds(Integer left, Integer top, Integer width, Integer height) {
    return TRect{left, top, left + width, top + height};
}
// The common part of two rectangles; false (and an empty result) when they do not meet.
inline bool IntersectRect(TRect& result, const TRect& a, const TRect& b) {
    result = TRect{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
                   std::min(a.Bottom, b.Bottom)};
    if (result.IsEmpty()) {
        result = TRect{};
        return false;
    }
    return true;
}
