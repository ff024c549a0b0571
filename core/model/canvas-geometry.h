// Canvas and crop geometry: the pure functions that turn a project's settings into pixels.
//
// `CanvasGeometry` gives the whole-pixel output canvas of a `CanvasSettings`: the short
// side is the quality's short edge, the long side is even and at most three times the
// short side; a wallpaper canvas is its own (normalised, even) pixel size. `CropGeometry`
// gives how a source fills a slot: the aspect-fill size at a zoom, the crop centre clamped
// so the slot stays covered, the rectangle the whole source is drawn in, and the transform
// that places a video track with its stored orientation into a slot.
//
// Total functions: every input, zero, negative, NaN or huge, gives a defined result.
// Pure; any thread.
#pragma once

#include <cstdint>

#include "core/model/geometry.h"

namespace tessel::core {

struct CustomRatio;
class CanvasSize;
struct CanvasSettings;
struct CropPosition;

namespace CanvasGeometry {

struct RatioBounds {
  double min;
  double max;
};
// The narrowest and widest width-to-height ratio of a custom or wallpaper canvas.
inline constexpr RatioBounds customRatioBounds{0.3333333333333333, 3.0};

// Both sides at least 1, width/height within `customRatioBounds` (the shorter side is
// lengthened to fit).
CustomRatio normalize(const CustomRatio& ratio);

// The output canvas in whole pixels.
CanvasSize size(const CanvasSettings& settings);

}  // namespace CanvasGeometry

namespace CropGeometry {

// The size after turning by `rotation` degrees: quarter turns of 90 and 270 swap the sides.
Size orientedSourceSize(Size source, std::int64_t rotation);

// The size at which `source` covers `target` (aspect fill) at `scale`, a zoom of 1...3
// (below 1 or NaN counts as 1).
Size drawnSize(Size source, Size target, double scale);

// `crop` with its centre moved so that the drawn source still covers `target`.
CropPosition clamped(const CropPosition& crop, Size source, Size target);

// The rectangle the whole source is drawn in so that the crop centre lands on the
// target's centre.
Rect drawnRect(Size source, const Rect& target, const CropPosition& crop);

// The transform that maps a track's natural frame, turned by its preferred transform,
// into its drawn rectangle in `target`.
AffineTransform videoTransform(Size naturalSize, const AffineTransform& preferredTransform, const Rect& target,
                               const CropPosition& crop);

}  // namespace CropGeometry
}  // namespace tessel::core
