#pragma once

#include <algorithm>
#include <cmath>

#include "base/Json.h"

namespace quillmere {

// A point or a size in points; which space a point lies in is said where it is used.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

inline double minX(const Rect& r) { return std::min(r.x, r.x + r.width); }
inline double minY(const Rect& r) { return std::min(r.y, r.y + r.height); }
inline double maxX(const Rect& r) { return std::max(r.x, r.x + r.width); }
inline double maxY(const Rect& r) { return std::max(r.y, r.y + r.height); }

inline bool isFinite(const Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// Whether the point lies in the rectangle: its left and top edges count, its right and bottom
// edges do not.
inline bool containsPoint(const Rect& r, const Point& p) {
  return p.x >= minX(r) && p.x < maxX(r) && p.y >= minY(r) && p.y < maxY(r);
}

// The common part of two rectangles; nothing when they do not overlap in an area.
inline std::optional<Rect> intersection(const Rect& a, const Rect& b) {
  double left = std::max(minX(a), minX(b));
  double top = std::max(minY(a), minY(b));
  double right = std::min(maxX(a), maxX(b));
  double bottom = std::min(maxY(a), maxY(b));
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

// How far apart two frames are: the summed differences of their left and top edges and sizes.
inline double frameDistance(const Rect& a, const Rect& b) {
  return std::fabs(minX(a) - minX(b)) + std::fabs(minY(a) - minY(b)) + std::fabs(a.width - b.width) +
         std::fabs(a.height - b.height);
}

}  // namespace quillmere
