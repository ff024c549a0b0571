/*
 * Works out which output ticks carry frames, which source tick each one shows and where the
 * picture sits on the display. sourceOffsetTicks and sourceTicks both go through progress, so the
 * cover lands on the chosen moment only when both are given the same curve. Time arithmetic that
 * leaves the integer range throws instead of wrapping.
 */
#include "core/engine/wallpaper-profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/model/core-error.h"

namespace tessel::core::wallpaper {
namespace {

// Real media times are far from these limits; a value that would overflow is refused.
void checked(bool overflowed) {
  if (overflowed) throw TesselCoreError::renderFailed(coreText::wallpaperTimeOutOfRange);
}

std::int64_t roundedToInteger(double value) {
  double r = std::round(value);  // halves away from zero
  // The negated test refuses NaN as well; the bound stays under 2^63, beyond which the cast is
  // undefined.
  if (!(r >= -9.2e18 && r <= 9.2e18)) throw TesselCoreError::renderFailed(coreText::wallpaperTimeOutOfRange);
  return std::int64_t(r);
}

}  // namespace

const std::vector<std::int64_t>& frameTicks() {
  static const std::vector<std::int64_t> ticks = [] {
    std::vector<std::int64_t> out;
    for (std::int64_t t = 0; t < durationTicks; t += frameDurationTicks) out.push_back(t);
    return out;
  }();
  return ticks;
}

const std::vector<std::int64_t>& frameDurations() {
  static const std::vector<std::int64_t> durations = [] {
    const auto& ticks = frameTicks();
    std::vector<std::int64_t> following(ticks.begin() + 1, ticks.end());
    following.push_back(durationTicks);
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < ticks.size() && i < following.size(); ++i) out.push_back(following[i] - ticks[i]);
    return out;
  }();
  return durations;
}

WallpaperRect contentRect(double w, double h) {
  if (!(w > 0) || !(h > 0)) return {};
  const double W = visibleRect.width, H = visibleRect.height;
  // The smaller ratio fits both sides: 1920 by 1080 scales by 0.75 to 1440 by 810, placed at (0,
  // 555).
  double scale = H / h < W / w ? H / h : W / w;
  return {720 - w * scale * 0.5, 960 - h * scale * 0.5, w * scale, h * scale};
}

bool hasMotion(const ProjectDocument& document) {
  for (const auto& placement : document.placements) {
    for (const auto& asset : document.assets) {
      if (asset.id() == placement.sourceAssetID && asset.kind != SourceAssetKind::photo) return true;
    }
  }
  return false;
}

std::int64_t sourceOffsetTicks(std::int64_t s, std::int64_t c, std::int64_t d, WallpaperMotionCurve curve) {
  std::int64_t last = 0, sum = 0, scaled = 0, result = 0;
  checked(__builtin_sub_overflow(d, std::int64_t(34), &last));
  checked(__builtin_add_overflow(s, c, &sum));
  // A source shorter than 34 ms gives 0, not a negative moment.
  std::int64_t coverMs = last < 0 ? 0 : std::min(last, std::max<std::int64_t>(0, sum));
  checked(__builtin_mul_overflow(coverMs, std::int64_t(600), &scaled));
  std::int64_t coverTicks = scaled / 1000;
  // How far into the 1200-tick window the curve has come at the cover tick, 290 / 600 of the
  // output. Ease-in-out gives 572, so a cover at 1500 ms (900 ticks) starts the window at 328.
  std::int64_t lead = roundedToInteger(progress(curve, 0.48333333333333334) * 1200.0);
  checked(__builtin_sub_overflow(coverTicks, lead, &result));
  return result;
}

double progress(WallpaperMotionCurve curve, double x) {
  if (x <= 0) x = 0;
  if (x > 1) x = 1;
  if (curve == WallpaperMotionCurve::uniform) return x;
  // The 15% linear share keeps the eased curves moving at both ends, while each still runs from 0
  // to 1.
  double lin = x * 0.15000000000000002;
  double e = x * 0.85;
  switch (curve) {
    case WallpaperMotionCurve::easeIn: return lin + x * e;
    case WallpaperMotionCurve::easeOut: return lin + e * (2 - x);
    case WallpaperMotionCurve::easeInOut: return lin + (x * e) * (3 - (x + x));
    case WallpaperMotionCurve::uniform: break;
  }
  return x;
}

std::int64_t sourceTicks(WallpaperMotionCurve curve, std::int64_t t, std::int64_t e) {
  if (e < 1) return 0;
  double p = progress(curve, double(t) / 600.0);
  return roundedToInteger(p * double(e));
}

}  // namespace tessel::core::wallpaper
