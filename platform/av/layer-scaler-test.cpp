#include "platform/av/layer-scaler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessel::av::detail {
namespace {

// Where the scaler puts destination sample i, in destination samples, against where the map
// wants it: swscale samples scaled sample j at source (j + ½) · count / scaled − ½ from the
// window's first sample.
double landingError(const AxisMap& map, const AxisPlan& plan, int i) {
  const double j = i + plan.skip;
  const double source = plan.first + (j + 0.5) * plan.count / plan.scaled;  // in sample edges
  return std::abs(map.scale * source + map.offset - (i + 0.5));
}

// The collage geometries the bench renders, and a zoom that is no simple fraction: each is
// scaled without a filter shift, every sample lands within a sixteenth of a sample, and the
// rows are scaled to a width the scaler's fast horizontal filter takes.
TEST(LayerScaler, CollageWindowsLandWithinASixteenthWithoutAShiftAtAFastWidth) {
  struct Case {
    const char* what;
    AxisMap map;
    int length, lo, hi;
  };
  const double stack = 640.0 / 1080, single = 1920.0 / 2160;
  const Case cases[] = {
      {"1080p clip in a 1080 × 640 slot, luma", {stack, -48.75 * stack}, 1080, 0, 1920},
      {"the same, chroma", {stack, -24.375 * stack + 0.25 - 0.25 * stack}, 540, 0, 960},
      {"4K clip on a portrait canvas, luma", {single, -1312.5 * single}, 1080, 0, 3840},
      {"the same, chroma", {single, -656.25 * single + 0.25 - 0.25 * single}, 540, 0, 1920},
      {"zoom 0.7531 off the pixel grid", {0.7531, -100.37}, 1000, 0, 1600},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const AxisPlan plan = planAxis(k.map, k.length, k.lo, k.hi, kSlowScaledWidths);
    EXPECT_EQ(plan.shift, 0.0);
    EXPECT_NE(plan.scaled % kSlowScaledWidths, 0) << plan.scaled;
    EXPECT_GE(plan.first, k.lo);
    EXPECT_LE(plan.first + plan.count, k.hi);
    EXPECT_LE(landingError(k.map, plan, 0), 1.0 / 16 + 1e-9);
    EXPECT_LE(landingError(k.map, plan, k.length - 1), 1.0 / 16 + 1e-9);
    // The destination lies inside what was scaled.
    EXPECT_GE(plan.skip, 0);
    EXPECT_LE(plan.skip + k.length, plan.scaled);
  }
}

}  // namespace
}  // namespace tessel::av::detail
