/*
 * Checks canvas and crop arithmetic against literal pixel sizes, so a change in rounding, limits
 * or defaults shows up as a wrong number. The canvas tests build settings with the fixture helper,
 * reduce the result to a plain pair and compare it with a table row. The crop tests mostly share
 * one pairing, a 1920 by 1080 source in a 1080 by 1920 target, which leaves slack sideways and
 * none vertically at zoom 1. Extreme integers, infinities and NaN appear beside ordinary values
 * because the functions must give a defined result for them too.
 */
#include "core/model/canvas-geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/project-fixtures.h"

using namespace tessel::core;
using tessel::core::fixtures::canvas;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Turns the size into a pair so that it can be compared directly with the number pairs in the
// tables.
std::pair<std::int64_t, std::int64_t> sizeOf(const CanvasSettings& settings) {
  const CanvasSize s = CanvasGeometry::size(settings);
  return {s.width(), s.height()};
}

}  // namespace

// Takes 480p at 9:16 as the rounding example: 480 * 16 / 9 is 853.33, which rounds to 853 and then
// drops to the even 852. Most other rows divide exactly.
TEST(CanvasGeometry, FixedRatiosAtEveryQuality) {
  using Pair = std::pair<std::int64_t, std::int64_t>;
  struct Row {
    AspectRatioID ratio;
    // In ExportQuality order: 480p, 1080p, 720p, automatic, 4K.
    std::array<Pair, 5> sizes;
  };
  const Row rows[] = {
      {AspectRatioID::portrait916, {{{480, 852}, {1080, 1920}, {720, 1280}, {1080, 1920}, {2160, 3840}}}},
      {AspectRatioID::portrait45, {{{480, 600}, {1080, 1350}, {720, 900}, {1080, 1350}, {2160, 2700}}}},
      {AspectRatioID::portrait57, {{{480, 672}, {1080, 1512}, {720, 1008}, {1080, 1512}, {2160, 3024}}}},
      {AspectRatioID::portrait34, {{{480, 640}, {1080, 1440}, {720, 960}, {1080, 1440}, {2160, 2880}}}},
      {AspectRatioID::portrait35, {{{480, 800}, {1080, 1800}, {720, 1200}, {1080, 1800}, {2160, 3600}}}},
      {AspectRatioID::portrait23, {{{480, 720}, {1080, 1620}, {720, 1080}, {1080, 1620}, {2160, 3240}}}},
      {AspectRatioID::square, {{{480, 480}, {1080, 1080}, {720, 720}, {1080, 1080}, {2160, 2160}}}},
      {AspectRatioID::landscape32, {{{720, 480}, {1620, 1080}, {1080, 720}, {1620, 1080}, {3240, 2160}}}},
      {AspectRatioID::landscape53, {{{800, 480}, {1800, 1080}, {1200, 720}, {1800, 1080}, {3600, 2160}}}},
      {AspectRatioID::landscape43, {{{640, 480}, {1440, 1080}, {960, 720}, {1440, 1080}, {2880, 2160}}}},
      {AspectRatioID::landscape75, {{{672, 480}, {1512, 1080}, {1008, 720}, {1512, 1080}, {3024, 2160}}}},
      {AspectRatioID::landscape54, {{{600, 480}, {1350, 1080}, {900, 720}, {1350, 1080}, {2700, 2160}}}},
      {AspectRatioID::landscape169, {{{852, 480}, {1920, 1080}, {1280, 720}, {1920, 1080}, {3840, 2160}}}},
  };
  const auto qualities = allCases<ExportQuality>();
  for (const Row& row : rows) {
    // The same index picks the quality and the expected size, so a reordering of the quality list
    // must be matched in every row above.
    for (std::size_t q = 0; q < qualities.size(); ++q) {
      SCOPED_TRACE(std::string(rawValue(row.ratio)) + " at " + std::string(rawValue(qualities[q])));
      EXPECT_EQ(sizeOf(canvas(row.ratio, qualities[q])), row.sizes[q]);
      // A custom ratio is ignored by the fixed ratios.
      EXPECT_EQ(sizeOf(canvas(row.ratio, qualities[q], CustomRatio{1, 9})), row.sizes[q]);
    }
  }
}

TEST(CanvasGeometry, CustomRatios) {
  struct Case {
    std::optional<CustomRatio> ratio;
    ExportQuality quality;
    std::int64_t width, height;
  };
  // Ratios beyond 3:1 or 1:3 are cut to that limit, so 1000:1 at 1080p gives 3240 by 1080. The
  // 11:7 row shows the rounding: 720 * 11 / 7 is 1131.43, then 1131, then the even 1130. A missing
  // ratio means 3:4. Zero and negative terms count as 1, which makes 0:-4 a square. The largest
  // integers check that the scaling does not overflow.
  const Case cases[] = {
      {CustomRatio{1000, 1}, ExportQuality::p1080, 3240, 1080},
      {CustomRatio{11, 7}, ExportQuality::p720, 1130, 720},
      {std::nullopt, ExportQuality::p1080, 1080, 1440},
      {CustomRatio{1, 1000}, ExportQuality::p1080, 1080, 3240},
      {CustomRatio{0, -4}, ExportQuality::p720, 720, 720},
      {CustomRatio{3, 1}, ExportQuality::p4k, 6480, 2160},
      {CustomRatio{kMaxInt, 1}, ExportQuality::p480, 1440, 480},
      {CustomRatio{1, kMaxInt}, ExportQuality::p480, 480, 1440},
      {CustomRatio{kMaxInt, kMaxInt}, ExportQuality::p480, 480, 480},
      {CustomRatio{kMinInt, kMinInt}, ExportQuality::p480, 480, 480},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sizeOf(canvas(AspectRatioID::custom, c.quality, c.ratio)), std::make_pair(c.width, c.height));
  }
}

TEST(CanvasGeometry, WallpaperIsItsOwnEvenPixelSize) {
  struct Case {
    std::optional<CustomRatio> pixels;
    std::int64_t width, height;
  };
  // Odd sides drop by one and no side falls below 2, so 1179 becomes 1178 and 1 becomes 2. The
  // ratio limit is applied before the evening: 1000 by 5000 is cut to 1000 by 3000, while 5001 by
  // 1667 is exactly 3:1, passes unchanged and only then becomes 5000 by 1666.
  const Case cases[] = {
      {std::nullopt, 1080, 1920},          {CustomRatio{1179, 2556}, 1178, 2556},
      {CustomRatio{1, 1}, 2, 2},           {CustomRatio{1000, 5000}, 1000, 3000},
      {CustomRatio{0, 0}, 2, 2},           {CustomRatio{-7, 3}, 2, 2},
      {CustomRatio{5001, 1667}, 5000, 1666},
  };
  for (const auto& c : cases) {
    // Every quality must give the same size, because a wallpaper takes its pixels from the
    // settings and not from a short edge.
    for (ExportQuality q : allCases<ExportQuality>()) {
      EXPECT_EQ(sizeOf(canvas(AspectRatioID::wallpaper, q, c.pixels)), std::make_pair(c.width, c.height));
    }
  }
}

TEST(CanvasGeometry, NormalizeBoundsTheRatio) {
  struct Case {
    CustomRatio in, out;
  };
  // The side that is too long is cut and the other is kept, and the terms are not reduced: 7:2
  // becomes 6:2, not 3:1. Terms below 1 are raised first, so -5:10 is treated as 1:10 and ends as
  // 1:3.
  const Case cases[] = {
      {{0, 0}, {1, 1}},     {{1, 5}, {1, 3}},       {{3, 1}, {3, 1}},     {{1, 3}, {1, 3}},
      {{7, 2}, {6, 2}},     {{-5, 10}, {1, 3}},     {{10, -5}, {3, 1}},   {{16, 9}, {16, 9}},
      {{kMaxInt, 1}, {3, 1}}, {{1, kMaxInt}, {1, 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanvasGeometry::normalize(c.in), c.out) << c.in.width << "x" << c.in.height;
  }
  // Compared exactly because 1.0 / 3.0 gives this same double. A 1:3 ratio therefore sits on the
  // bound and is left alone; a slightly larger bound would send it through the correction.
  EXPECT_EQ(CanvasGeometry::customRatioBounds.min, 0.3333333333333333);
  EXPECT_EQ(CanvasGeometry::customRatioBounds.max, 3.0);
}

TEST(CropGeometry, OrientedSourceSizeSwapsOnQuarterTurns) {
  const Size s{1920, 1080};
  // Turns outside 0 to 359 are reduced first: 450 and -270 both mean 90, while -90 and 630 both
  // mean 270.
  for (std::int64_t r : {90, 270, -90, 450, -270, 630}) EXPECT_EQ(CropGeometry::orientedSourceSize(s, r), (Size{1080, 1920})) << r;
  // The extreme integers leave remainders of -8 (then 352) and 7, so neither is a quarter turn. An
  // angle such as 45 keeps the size as it is.
  for (std::int64_t r : {std::int64_t{0}, std::int64_t{180}, std::int64_t{360}, std::int64_t{-180}, std::int64_t{45}, kMinInt, kMaxInt}) EXPECT_EQ(CropGeometry::orientedSourceSize(s, r), s) << r;
}

TEST(CropGeometry, DrawnSizeFillsTheTargetAtTheZoom) {
  struct Case {
    Size source, target;
    double scale;
    Size expected;
  };
  // The height ratio, 1.78, is larger than the width ratio of 0.5625, so it is the one that makes
  // the source cover the target.
  const double tall = 1920.0 / 1080.0;
  // A zoom of 5 is held at 3, and 0.5 and NaN count as 1. The brackets around zoom times ratio
  // follow the order of multiplication in the code, since the results are compared without a
  // tolerance.
  const Case cases[] = {
      {{1920, 1080}, {1080, 1920}, 1, {1920 * tall, 1080 * tall}},
      {{1920, 1080}, {1080, 1920}, 5, {1920 * (3 * tall), 1080 * (3 * tall)}},
      {{1920, 1080}, {1080, 1920}, 0.5, {1920 * tall, 1080 * tall}},
      {{1920, 1080}, {1080, 1920}, kNaN, {1920 * tall, 1080 * tall}},
      {{1920, 1080}, {1080, 1920}, 2, {1920 * (2 * tall), 1080 * (2 * tall)}},
      // A source narrower than one pixel uses the target width itself as its ratio.
      {{0, 100}, {50, 100}, 1, {0, 5000}},
  };
  for (const auto& c : cases) EXPECT_EQ(CropGeometry::drawnSize(c.source, c.target, c.scale), c.expected);
  EXPECT_NEAR(CropGeometry::drawnSize({1920, 1080}, {1080, 1920}, 1).width, 3413.3333333, 1e-6);
}

TEST(CropGeometry, ClampedKeepsTheTargetCovered) {
  // The drawn source is 3413.33 wide and the target shows 1080 of it, so the centre can come no
  // nearer to an edge than half of 1080 / 3413.33, which is 0.158203125. The height fits exactly,
  // which leaves 0.5 as the only vertical centre.
  const CropPosition left = CropGeometry::clamped(CropPosition(0, 0.5, 1), {1920, 1080}, {1080, 1920});
  EXPECT_NEAR(left.normalizedCenterX, 0.158203125, 1e-9);
  EXPECT_EQ(left.normalizedCenterY, 0.5);
  EXPECT_EQ(left.scale, 1);

  // At zoom 2 the drawn height is 3840 and the target shows half of it, so 0.1 is raised to 0.25.
  // Sideways the limit is about 0.921, so 0.9 stays.
  const CropPosition zoomed = CropGeometry::clamped(CropPosition(0.9, 0.1, 2), {1920, 1080}, {1080, 1920});
  EXPECT_DOUBLE_EQ(zoomed.normalizedCenterX, 0.9);
  EXPECT_DOUBLE_EQ(zoomed.normalizedCenterY, 0.25);
  EXPECT_EQ(zoomed.scale, 2);

  // The right edge is held as the left one is.
  const CropPosition right = CropGeometry::clamped(CropPosition(1, 0.5, 1), {1920, 1080}, {1080, 1920});
  EXPECT_NEAR(right.normalizedCenterX, 1 - 0.158203125, 1e-9);

  // Degenerate sizes still give a crop within its bounds.
  for (Size source : {Size{0, 0}, Size{kNaN, 5}, Size{kInf, kInf}, Size{-10, -10}}) {
    // When a size makes the limit NaN, both comparisons in the clamp are false and the centre
    // keeps its given value, which is already between 0 and 1.
    for (Size target : {Size{0, 0}, Size{100, 100}, Size{kInf, 1}, Size{kNaN, kNaN}}) {
      const CropPosition c = CropGeometry::clamped(CropPosition(0.3, 0.7, 2), source, target);
      EXPECT_TRUE(c.normalizedCenterX >= 0 && c.normalizedCenterX <= 1);
      EXPECT_TRUE(c.normalizedCenterY >= 0 && c.normalizedCenterY <= 1);
      EXPECT_TRUE(c.scale >= 1 && c.scale <= 3);
    }
  }
}

TEST(CropGeometry, DrawnRectPutsTheCropCentreOnTheTargetCentre) {
  // The target starts away from the origin, so a result that ignored its position would fail.
  const Rect target{100, 200, 1080, 1920};
  const Rect r = CropGeometry::drawnRect({1920, 1080}, target, CropPosition(0.5, 0.5, 1));
  EXPECT_NEAR(r.width, 3413.3333333, 1e-6);
  EXPECT_EQ(r.height, 1920);
  EXPECT_NEAR(r.midX(), target.midX(), 1e-9);
  EXPECT_NEAR(r.midY(), target.midY(), 1e-9);

  // A crop at the far left is clamped: the drawn source's left edge meets the target's.
  const Rect leftmost = CropGeometry::drawnRect({1920, 1080}, target, CropPosition(0, 0.5, 1));
  // The clamped centre 0.158203125 lies 540 pixels into the drawn width, and the target's middle
  // is at 640, so the left edge lands on 100.
  EXPECT_NEAR(leftmost.x, target.x, 1e-9);
  EXPECT_NEAR(leftmost.y, target.y, 1e-9);
}

TEST(CropGeometry, VideoTransformPlacesTheOrientedTrack) {
  const AffineTransform rotate90{0, 1, -1, 0, 1080, 0};
  // The turned track already measures 1080 by 1920 at the origin, the same as the slot. Scale and
  // shifts must therefore cancel out and leave the stored orientation exactly as it was.
  EXPECT_EQ(CropGeometry::videoTransform({1920, 1080}, rotate90, {0, 0, 1080, 1920}, CropPosition(0.5, 0.5, 1)),
            rotate90);

  // An upright track in a smaller slot is scaled to fill and centred.
  const AffineTransform t =
      CropGeometry::videoTransform({1920, 1080}, AffineTransform{}, {0, 960, 540, 960}, CropPosition(0.5, 0.5, 1));
  // The height ratio 960 / 1080 exceeds the width ratio 540 / 1920, so it sets the scale for both
  // axes.
  const double s = 960.0 / 1080.0;
  EXPECT_DOUBLE_EQ(t.a, s);
  EXPECT_DOUBLE_EQ(t.d, s);
  EXPECT_EQ(t.b, 0);
  EXPECT_EQ(t.c, 0);
  // The track's centre lands on the slot's centre.
  const Point centre = t.apply(Point{960, 540});
  // The slot spans 0 to 540 across and 960 to 1920 down, which puts its centre at 270, 1440.
  EXPECT_NEAR(centre.x, 270, 1e-9);
  EXPECT_NEAR(centre.y, 1440, 1e-9);

  // A track rotated by 180 degrees with its translation still lands inside the slot.
  const AffineTransform rotate180{-1, 0, 0, -1, 1920, 1080};
  const AffineTransform u =
      CropGeometry::videoTransform({1920, 1080}, rotate180, {0, 0, 1920, 1080}, CropPosition(0.5, 0.5, 1));
  const Rect mapped = u.apply(Rect{0, 0, 1920, 1080});
  EXPECT_NEAR(mapped.x, 0, 1e-9);
  EXPECT_NEAR(mapped.y, 0, 1e-9);
  EXPECT_NEAR(mapped.width, 1920, 1e-9);
}
