/*
 * Computes the output canvas from a ratio and a short edge, and places a source inside a slot. The
 * canvas path bounds the ratio first and rounds afterwards, so the limits act on the terms and the
 * evenness on the final pixels. On the crop side everything rests on the aspect-fill size: the
 * clamp uses it to find how far the centre may move, and the placement uses both to find the drawn
 * rectangle. The video transform derives its scale and offset from that rectangle, so a track and
 * a drawn picture with the same crop land in the same place.
 */
#include "core/model/canvas-geometry.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/model/canvas-settings.h"
#include "core/model/checked-math.h"
#include "core/model/source-asset.h"

namespace tessel::core {

namespace CanvasGeometry {

namespace {

// Width and height units of the fixed aspect ratios.
std::pair<std::int64_t, std::int64_t> ratioUnits(AspectRatioID id) {
  switch (id) {
    case AspectRatioID::portrait916: return {9, 16};
    case AspectRatioID::portrait45: return {4, 5};
    case AspectRatioID::portrait57: return {5, 7};
    case AspectRatioID::portrait34: return {3, 4};
    case AspectRatioID::portrait35: return {3, 5};
    case AspectRatioID::portrait23: return {2, 3};
    case AspectRatioID::square: return {1, 1};
    case AspectRatioID::landscape32: return {3, 2};
    case AspectRatioID::landscape53: return {5, 3};
    case AspectRatioID::landscape43: return {4, 3};
    case AspectRatioID::landscape75: return {7, 5};
    case AspectRatioID::landscape54: return {5, 4};
    case AspectRatioID::landscape169: return {16, 9};
    case AspectRatioID::wallpaper:
    case AspectRatioID::custom: break;
  }
  // The two free kinds have no fixed units; `size` handles both before it would call this
  // function, and 3:4 is the answer for anything else.
  return {3, 4};
}

}  // namespace

CustomRatio normalize(const CustomRatio& ratio) {
  // Raising both terms to at least 1 keeps the division below away from zero and negative values.
  const std::int64_t w = ratio.width > 1 ? ratio.width : 1;
  const std::int64_t h = ratio.height > 1 ? ratio.height : 1;
  const double r = static_cast<double>(w) / static_cast<double>(h);
  if (r > customRatioBounds.max) {
    // Cuts the width and keeps the height, so 7:2 becomes 6:2.
    return {std::max(checked::roundToInt(static_cast<double>(h) * customRatioBounds.max), std::int64_t{1}), h};
  }
  if (r < customRatioBounds.min) {
    // Cuts the height and keeps the width, so 1:5 becomes 1:3.
    return {w, std::max(checked::roundToInt(static_cast<double>(w) / customRatioBounds.min), std::int64_t{1})};
  }
  return {w, h};
}

CanvasSize size(const CanvasSettings& settings) {
  if (settings.aspectRatio == AspectRatioID::wallpaper) {
    // A wallpaper is its own pixel size; encoders want even sides.
    const CustomRatio pixels = normalize(settings.customRatio.value_or(CustomRatio{1080, 1920}));
    // Rounds down to even, but a side of 1 would become 0, so 2 is the least.
    const auto even = [](std::int64_t side) { return std::max(side - side % 2, std::int64_t{2}); };
    return CanvasSize(even(pixels.width), even(pixels.height));
  }
  std::int64_t w, h;
  if (settings.aspectRatio == AspectRatioID::custom) {
    const CustomRatio units = normalize(settings.customRatio.value_or(CustomRatio{3, 4}));
    w = units.width;
    h = units.height;
  } else {
    std::tie(w, h) = ratioUnits(settings.aspectRatio);
  }
  const std::int64_t s = shortEdge(settings.quality);
  // Worked in doubles because a custom term may be close to the largest integer, and its product
  // with the short edge would overflow. For 16:9 at 480 this gives 853.
  std::int64_t longSide = checked::roundToInt(static_cast<double>(std::max(w, h)) * static_cast<double>(s) /
                                              static_cast<double>(std::min(w, h)));
  longSide = std::min(longSide, 3 * s);
  // Clears the lowest bit, which rounds down to even: 853 becomes 852.
  longSide &= ~std::int64_t{1};
  // Must come after the rounding, so that the long side cannot end up below the short one.
  longSide = std::max(longSide, s);
  return h < w ? CanvasSize(longSide, s) : CanvasSize(s, longSide);
}

}  // namespace CanvasGeometry

namespace CropGeometry {

namespace {

// NaN fails the comparison and so counts as zoom 1.
double effectiveZoom(double scale) { return scale >= 1 ? std::min(scale, 3.0) : 1.0; }

}  // namespace

Size orientedSourceSize(Size source, std::int64_t rotation) {
  // The remainder keeps the sign of the angle, so -90 stays -90 here and becomes 270 below.
  std::int64_t r = rotation % 360;
  if (r < 0) r += 360;
  if (r == 90 || r == 270) return {source.height, source.width};
  return source;
}

Size drawnSize(Size source, Size target, double scale) {
  // A side under one pixel would make the quotient explode or divide by zero, so the target's
  // length stands in for the ratio.
  const double wr = source.width >= 1 ? target.width / source.width : target.width;
  const double hr = source.height >= 1 ? target.height / source.height : target.height;
  // The larger ratio covers the target on both axes; the smaller would leave a gap on one.
  const double fill = std::max(wr, hr);
  const double factor = effectiveZoom(scale) * fill;
  return {source.width * factor, source.height * factor};
}

CropPosition clamped(const CropPosition& crop, Size source, Size target) {
  const Size drawn = drawnSize(source, target, crop.scale);
  // Half the share of the drawn width that the target shows, and so the least distance of the
  // centre from either edge. With the cap at 0.5 the two limits can meet in the middle but never
  // cross.
  const double hx = std::min(target.width / std::max(drawn.width, 1.0) * 0.5, 0.5);
  const double hy = std::min(target.height / std::max(drawn.height, 1.0) * 0.5, 0.5);
  const auto keepCovered = [](double v, double half) {
    if (v < half) v = half;
    if (v > 1 - half) v = 1 - half;
    return v;
  };
  return CropPosition(keepCovered(crop.normalizedCenterX, hx), keepCovered(crop.normalizedCenterY, hy), crop.scale);
}

namespace {

Rect placeCentred(Size source, const Rect& target, const CropPosition& crop) {
  // Clamping comes first, since an unclamped centre could leave part of the target bare.
  const CropPosition c = clamped(crop, source, target.size());
  const Size d = drawnSize(source, target.size(), c.scale);
  return {target.midX() - c.normalizedCenterX * d.width, target.midY() - c.normalizedCenterY * d.height, d.width,
          d.height};
}

}  // namespace

Rect drawnRect(Size source, const Rect& target, const CropPosition& crop) { return placeCentred(source, target, crop); }

AffineTransform videoTransform(Size naturalSize, const AffineTransform& preferredTransform, const Rect& target,
                               const CropPosition& crop) {
  // The stored orientation may move the frame away from the origin, so its bounding rectangle is
  // taken, position included.
  const Rect oriented = preferredTransform.apply(Rect{0, 0, naturalSize.width, naturalSize.height});
  const Rect drawn = placeCentred(oriented.size(), target, crop);
  // One scale serves both axes because the drawn size multiplies width and height by the same
  // factor.
  const double s = drawn.width / std::max(oriented.width, 1.0);
  // The order matters: the turned frame is brought back to the origin before scaling, as its
  // offset would otherwise be scaled too, and only then moved to its drawn place.
  return preferredTransform.then(AffineTransform::translation(-oriented.minX(), -oriented.minY()))
      .then(AffineTransform::scale(s, s))
      .then(AffineTransform::translation(drawn.minX(), drawn.minY()));
}

}  // namespace CropGeometry
}  // namespace tessel::core
