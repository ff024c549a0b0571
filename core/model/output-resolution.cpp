/*
 * Sizes are worked out by scaling one reference canvas. `automatic` and `cover` both take the
 * canvas at 1080p, let `largestRatio` find the sharpest placed source through their own `pick`
 * function, and multiply both sides by one factor, so the aspect ratio holds up to rounding. They
 * differ in the bounds: `automatic` keeps the factor at 1 or more unless the 4K limit is lower and
 * makes the sides even, while `cover` may shrink below the base and allows odd sides. `resolve`
 * only chooses between a fixed canvas size and `automatic`.
 */
#include "core/model/output-resolution.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "core/model/canvas-geometry.h"
#include "core/model/checked-math.h"
#include "core/model/project-document.h"
#include "core/model/templates.h"

namespace tessel::core::OutputResolution {

namespace {

// Added before every flooring of a scaled side, so that a product that should be whole
// but lands a hair below is not cut by a pixel.
constexpr double kTolerance = 0.000001;
// Both limits become scale factors in `cover`. The area one goes through a square root, because
// scaling both sides by t multiplies the area by t squared.
constexpr double kCoverLongSideLimit = 8192;
constexpr double kCoverAreaLimit = 24000000;

struct Base {
  double width;
  double height;
};

// The canvas at 1080p: the reference the source ratios are measured against.
Base baseCanvas(const ProjectDocument& document) {
  CanvasSettings settings = document.canvas;
  settings.quality = ExportQuality::p1080;
  const CanvasSize size = CanvasGeometry::size(settings);
  return {static_cast<double>(size.width()), static_cast<double>(size.height())};
}

// Pixel size and zoom of one source. Both `pick` functions keep the zoom between 1 and 3 and the
// sides above zero, so `largestRatio` never divides by a zero or NaN zoom.
struct Source {
  double width;
  double height;
  double zoom;
};

// How many source pixels each aspect-filled slot shows per canvas pixel, for every
// placement whose asset and slot exist and for which `pick` gives a source.
template <class Pick>
std::optional<double> largestRatio(const ProjectDocument& document, Base base, Pick pick) {
  const TemplateDefinition& definition = TemplateCatalog::definition(document.templateID);
  std::optional<double> largest;
  for (const Placement& placement : document.placements) {
    auto asset = std::find_if(document.assets.begin(), document.assets.end(),
                              [&](const SourceAsset& a) { return a.id() == placement.sourceAssetID; });
    const TemplateSlot* slot = definition.slot(placement.slotID);
    if (asset == document.assets.end() || !slot) continue;
    const std::optional<Source> source = pick(placement, *asset);
    if (!source) continue;
    // Aspect fill crops the side with pixels to spare, so the smaller quotient counts. A 1920 ×
    // 1080 video in a 1080 × 960 slot has 1.78 across but only 1.125 down, and gives 1.125.
    const double ratio = std::min(source->width / (slot->width * base.width * source->zoom),
                                  source->height / (slot->height * base.height * source->zoom));
    if (!largest || ratio > *largest) largest = ratio;
  }
  return largest;
}

std::int64_t floorSide(double value) { return checked::toInt(std::floor(value)); }

}  // namespace

CanvasSize resolve(const ProjectDocument& document) {
  const CanvasSettings& canvas = document.canvas;
  // The wallpaper test holds for every quality, so a wallpaper never follows its sources. The 4K
  // quality is absent here because it is an upper bound, handled by `automatic`.
  if (canvas.aspectRatio == AspectRatioID::wallpaper || canvas.quality == ExportQuality::p480 ||
      canvas.quality == ExportQuality::p1080 || canvas.quality == ExportQuality::p720) {
    return CanvasGeometry::size(canvas);
  }
  return automatic(document);
}

CanvasSize automatic(const ProjectDocument& document) {
  const Base base = baseCanvas(document);
  // Never beyond a 4K frame in the canvas's orientation.
  const double limit = base.width > base.height ? std::min(3840 / base.width, 2160 / base.height)
                                                : std::min(3840 / base.height, 2160 / base.width);
  // Anything but a plain photo is measured by its motion size, since this is the size of the movie
  // frame. Sources with a side below 1 are skipped. A NaN, infinite or below-1 scale counts as
  // zoom 1.
  const auto pick = [](const Placement& placement, const SourceAsset& asset) -> std::optional<Source> {
    double w = static_cast<double>(asset.kind == SourceAssetKind::photo ? asset.width : asset.motionWidth);
    double h = static_cast<double>(asset.kind == SourceAssetKind::photo ? asset.height : asset.motionHeight);
    if (w < 1 || h < 1) return std::nullopt;
    if (w == 1) w = 2;
    if (h == 1) h = 2;
    const double scale = placement.crop.scale;
    const double zoom = scale >= 1 && std::isfinite(scale) ? std::min(scale, 3.0) : 1.0;
    return Source{w, h, zoom};
  };
  const double wanted = std::max(1.0, largestRatio(document, base, pick).value_or(1.0));
  // The limit is applied last, so it wins even over the minimum of 1 when the base canvas itself
  // is larger than a 4K frame.
  const double v = std::min(limit, wanted);
  // Halving, flooring and doubling gives an even side: 1215 becomes 607.5, then 607, then 1214.
  const auto evenSide = [&](double side) {
    return std::max(checked::mul(2, floorSide(v * side * 0.5 + kTolerance)), std::int64_t{2});
  };
  return CanvasSize(evenSide(base.width), evenSide(base.height));
}

CanvasSize cover(const ProjectDocument& document) {
  if (document.canvas.aspectRatio == AspectRatioID::wallpaper) return CanvasGeometry::size(document.canvas);
  const Base base = baseCanvas(document);
  const auto pick = [](const Placement& placement, const SourceAsset& asset) -> std::optional<Source> {
    const bool still = placement.usesOriginalPhoto(asset);
    const double w = static_cast<double>(still ? asset.width : asset.motionWidth);
    const double h = static_cast<double>(still ? asset.height : asset.motionHeight);
    if (w <= 0 || h <= 0) return std::nullopt;
    const double scale = placement.crop.scale;
    const double zoom = scale >= 1 && std::isfinite(scale) ? std::min(scale, 3.0) : 1.0;
    return Source{w, h, zoom};
  };
  // Zero stands for no usable source and leads to factor 1 below. A real ratio under 1 is kept, so
  // a 540 × 720 photo on a 1080 × 1440 base gives 0.5 and a 540 × 720 cover.
  const double r = std::max(0.0, largestRatio(document, base, pick).value_or(0.0));
  const double t = std::min({kCoverLongSideLimit / std::max(base.width, base.height),
                             std::sqrt(kCoverAreaLimit / (base.width * base.height)), r > 0 ? r : 1.0});
  const auto side = [&](double length) { return std::max(floorSide(t * length + kTolerance), std::int64_t{2}); };
  return CanvasSize(side(base.width), side(base.height));
}

CanvasSize cover(const ProjectDocument& document, std::int64_t maximumShortEdge) {
  const CanvasSize full = cover(document);
  const double limit = static_cast<double>(std::max(maximumShortEdge, std::int64_t{2}));
  // The cap at 1 keeps the cover from growing, and raising the limit to 2 beforehand keeps the
  // factor positive for zero or negative limits.
  const double f = std::min(limit / static_cast<double>(std::min(full.width(), full.height())), 1.0);
  const auto side = [&](std::int64_t length) {
    return std::max(floorSide(f * static_cast<double>(length)), std::int64_t{2});
  };
  return CanvasSize(side(full.width()), side(full.height()));
}

}  // namespace tessel::core::OutputResolution
