/*
 * Transforms act on row vectors, so mapping, composing and inverting share one coefficient order.
 * A rectangle maps to the box around its four moved corners, which also gives a picture's
 * displayed size. The orientation is found by scoring eight candidates built up with then.
 */
#include "platform/av/geometry.h"

#include <algorithm>
#include <array>

namespace tessel::av {

Rect AffineTransform::apply(const Rect& r) const {
  const std::array<Point, 4> corners = {apply(Point{r.minX(), r.minY()}), apply(Point{r.maxX(), r.minY()}),
                                        apply(Point{r.minX(), r.maxY()}), apply(Point{r.maxX(), r.maxY()})};
  double x0 = corners[0].x, x1 = corners[0].x, y0 = corners[0].y, y1 = corners[0].y;
  for (const Point& p : corners) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

AffineTransform AffineTransform::then(const AffineTransform& n) const {
  return {a * n.a + b * n.c,         a * n.b + b * n.d,         c * n.a + d * n.c,
          c * n.b + d * n.d,         tx * n.a + ty * n.c + n.tx, tx * n.b + ty * n.d + n.ty};
}

std::optional<AffineTransform> AffineTransform::inverted() const {
  const double det = a * d - b * c;
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  // The translation is undone after the linear part: scale 2 with tx 10 inverts to scale 0.5 with
  // tx -5, taking 16 back to 3.
  return AffineTransform{ia, ib, ic, id, -(tx * ia + ty * ic), -(tx * ib + ty * id)};
}

Size displayedSize(Size natural, const AffineTransform& transform) {
  const Rect r = transform.apply(Rect{0, 0, natural.width, natural.height});
  return {std::fabs(r.width), std::fabs(r.height)};
}

Orientation orientationOf(const AffineTransform& t) {
  // Compare the linear part with each of the eight axis-aligned orientations and keep the
  // closest, so slightly imprecise matrices (fixed-point rounding) still map cleanly.
  Orientation best;
  double bestScore = -1e300;
  for (int mirrored = 0; mirrored < 2; ++mirrored) {
    AffineTransform m = mirrored ? AffineTransform::scale(-1, 1) : AffineTransform{};
    for (int turns = 0; turns < 4; ++turns) {
      // Dot product of the two linear parts: a pure clockwise quarter turn scores 2 at turns 1,
      // unmirrored, and at most 0 elsewhere. A uniform positive scale does not change the winner.
      const double score = m.a * t.a + m.b * t.b + m.c * t.c + m.d * t.d;
      // Strictly greater, so a tie keeps the earlier candidate and an all-zero matrix comes out
      // upright and unmirrored.
      if (score > bestScore) {
        bestScore = score;
        best = {turns, mirrored == 1};
      }
      // One more quarter turn clockwise on screen (y down): (x, y) -> (-y, x).
      m = m.then(AffineTransform{0, 1, -1, 0, 0, 0});
    }
  }
  return best;
}

}  // namespace tessel::av
