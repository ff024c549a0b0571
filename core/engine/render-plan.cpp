/*
 * Turns sizes, source lengths and placement times into the limits and times a render works with,
 * throwing when a request cannot be met. The Live Photo guard puts both its sizes through
 * sizeWithinLimits, while the HDR guard checks a lower bound only. clipWindow and coverFrameTimeMs
 * derive the clip's start by the same steps, so a change to one must be made in the other.
 */
#include "core/engine/render-plan.h"

#include <algorithm>
#include <cmath>

#include "core/model/core-error.h"

namespace tessel::core::RenderPlanning {

bool sizeWithinLimits(const CanvasSize& size, double maxPixels) {
  const std::int64_t w = size.width(), h = size.height();
  if (std::min(w, h) < kMinSide || std::max(w, h) > kMaxSide) return false;
  // Multiplied as doubles; the limit is inclusive, so 6000 × 4000 passes at 24,000,000.
  return double(w) * double(h) <= maxPixels;
}

void guardLivePhotoSizes(const RenderRequest& request) {
  if (!sizeWithinLimits(request.coverSize(), kLivePhotoMaxPixels) ||
      !sizeWithinLimits(request.canvasSize(), kLivePhotoMaxPixels)) {
    throw TesselCoreError::renderFailed(coreText::coverSizeOverLimit);
  }
}

void guardHdrMovieSize(const CanvasSize& movie) {
  if (std::min(movie.width(), movie.height()) < kMinHdrMovieSide) {
    throw TesselCoreError::renderFailed(coreText::coverSizeOverLimit);
  }
}

std::int64_t decodePixelBudget(const Rect& target, const CropPosition& crop, std::int64_t sourceWidth,
                               std::int64_t sourceHeight) {
  double zoom = crop.scale;
  if (!std::isfinite(zoom) || zoom < 1) zoom = 1;
  zoom = std::min(zoom, 3.0);
  const double sw = sourceWidth > 0 ? double(sourceWidth) : 1.0;
  const double sh = sourceHeight > 0 ? double(sourceHeight) : 1.0;
  const double longSide = std::max(sw, sh);
  const double fit = std::max(target.width / sw, target.height / sh);
  // A 4000 × 3000 source in a 1500 × 1500 target has fit 0.5, the larger ratio, so scale 1 gives
  // 2000. Scale 3 would give 1.5, capped at 1 so the budget never exceeds the source's own 4000.
  double budget = std::ceil(longSide * std::min(zoom * fit, 1.0));
  if (!std::isfinite(budget)) budget = 64;
  return std::int64_t(std::clamp(budget, 64.0, 8192.0));
}

ClipWindow clipWindow(std::int64_t lengthMs, std::int64_t placementStartMs, std::int64_t outputDurationMs) {
  // Rounded down to a whole 100 ms: with a 34 ms tail, a 1050 ms clip starts at 1000 at the
  // latest, leaving 50 ms to play.
  const std::int64_t latest = std::max<std::int64_t>(lengthMs - kSourceTailMs, 0) / 100 * 100;
  const std::int64_t start = std::min(latest, std::max<std::int64_t>(placementStartMs, 0));
  const std::int64_t left = lengthMs - start;
  const std::int64_t segment = std::min(left, outputDurationMs);
  if (left < 0 || segment < 1) throw TesselCoreError::sourceTooShort();
  return {start, segment};
}

std::int64_t coverFrameTimeMs(std::int64_t lengthMs, std::int64_t placementStartMs, std::int64_t coverTimeMs,
                              std::int64_t outputDurationMs) {
  const std::int64_t latest = std::max<std::int64_t>(lengthMs - kSourceTailMs, 0) / 100 * 100;
  const std::int64_t start = std::min(latest, std::max<std::int64_t>(placementStartMs, 0));
  const std::int64_t cover = std::clamp<std::int64_t>(coverTimeMs, 0, std::max<std::int64_t>(outputDurationMs, 0));
  // This last cap is not rounded to 100 ms, unlike the start.
  return std::min(start + cover, std::max<std::int64_t>(lengthMs - kSourceTailMs, 0));
}

std::int64_t stillTimeMs(const ProjectDocument& project) {
  const std::int64_t limit = project.outputDurationMs - 100;
  if (project.placements.empty()) return std::min<std::int64_t>(limit, 1500);
  std::int64_t earliest = project.placements.front().coverTimeMs;
  for (const Placement& p : project.placements) earliest = std::min(earliest, p.coverTimeMs);
  return std::min(std::max<std::int64_t>(earliest, 0), limit);
}

std::int64_t adaptiveBitRate(const CanvasSize& size) {
  // 1080 × 1440 gives 9,000,000.
  const double raw = double(size.width() * size.height()) * 12'000'000.0 / 2'073'600.0;
  return std::clamp<std::int64_t>(std::int64_t(raw), 4'000'000, 48'000'000);
}

std::int64_t clockFrameCount(std::int64_t durationMs, std::int64_t frameRate) {
  // Adding 999 rounds up in integers: 1001 ms at 30 frames gives 31029 / 1000 = 31.
  return (durationMs * frameRate + 999) / 1000;
}

}  // namespace tessel::core::RenderPlanning
