// Plane geometry, the one vocabulary of every layer: sizes, points, rectangles and affine
// transforms, in 64-bit floating point. Tracks carry the transforms as their display matrix;
// the layout rules and the renderers place slots and clips with the rectangles. A rule that
// bends these values (the service's snapping of slot edges to the canvas border, the cover's
// widening of a window to whole pixels) is named where it is applied, not here.
//
// Conventions follow the QuickTime track matrix: a point (x, y) maps to
// (a·x + c·y + tx, b·x + d·y + ty), y grows downwards. `then` composes so that the
// receiver is applied first. Plain values; thread-safe.
#pragma once

#include <cmath>
#include <optional>

namespace tessel::av {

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

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return std::fmin(x, x + width); }
  double maxX() const { return std::fmax(x, x + width); }
  double minY() const { return std::fmin(y, y + height); }
  double maxY() const { return std::fmax(y, y + height); }
  double midX() const { return x + width * 0.5; }
  double midY() const { return y + height * 0.5; }
  Size size() const { return {width, height}; }
  // The same rectangle with a non-negative width and height.
  Rect standardized() const { return {minX(), minY(), maxX() - minX(), maxY() - minY()}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform identity() { return {}; }
  static AffineTransform translation(double dx, double dy) { return {1, 0, 0, 1, dx, dy}; }
  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }

  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // The bounding box of the mapped rectangle (standardized).
  Rect apply(const Rect& r) const;
  // This transform followed by `next`.
  AffineTransform then(const AffineTransform& next) const;
  // Nothing when the transform is singular.
  std::optional<AffineTransform> inverted() const;
  bool isIdentity() const { return *this == AffineTransform{}; }

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

// The displayed size of a picture of natural size `natural` under `transform`: the absolute
// width and height of the transformed rectangle at the origin.
Size displayedSize(Size natural, const AffineTransform& transform);

// How a picture is turned for display when its transform is a multiple of a quarter turn,
// possibly mirrored: the eight orientations of a still photo.
struct Orientation {
  int quarterTurnsClockwise = 0;  // 0..3, applied after the mirror
  bool mirrored = false;          // left-right mirror, applied first
  friend bool operator==(const Orientation&, const Orientation&) = default;
};

// The orientation nearest to the linear part of `transform` (its translation is ignored:
// pictures are always placed back at the origin).
Orientation orientationOf(const AffineTransform& transform);

}  // namespace tessel::av
