/*
 * These tests pin the frame and cover sizes computed from a project's canvas, sources and zoom.
 * Most are tables: each row builds a one-placement document through `single`, and the computed
 * size is turned into a plain pair and compared with literal numbers. The expected values rest on
 * the 1080p canvas, for example 1080 × 1920 for 9:16 and 1080 × 1440 for 3:4, multiplied by the
 * ratio of the sharpest source. The last test checks only the lower bound, over extreme sizes and
 * zooms.
 */
#include "core/model/output-resolution.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/model/project-fixtures.h"

using namespace tessel::core;
using namespace tessel::core::fixtures;
namespace OR = tessel::core::OutputResolution;

namespace {

using Pixels = std::pair<std::int64_t, std::int64_t>;

// A pair compares by value and googletest prints both numbers when a row fails.
Pixels pixels(const CanvasSize& s) { return {s.width(), s.height()}; }

// One source in the single template's whole-canvas slot.
ProjectDocument single(CanvasSettings settings, SourceAsset asset, double scale = 1) {
  return document(TemplateID::single, {asset}, {place(asset.id(), "full", 0, 0, scale)}, 3000, settings);
}

// A video whose ratio against a base canvas of `base` is exactly `ratio` (zoom 1).
SourceAsset videoAtRatio(double ratio, Pixels base) {
  // The casts truncate, so the ratio is exact only where both products are whole: 1.5 on 1920 ×
  // 1080 gives 2880 × 1620. `base` has to be the 1080p canvas of the settings the test uses, since
  // nothing here derives it.
  return video(id(1), 5000, static_cast<std::int64_t>(ratio * base.first),
               static_cast<std::int64_t>(ratio * base.second));
}

}  // namespace

TEST(OutputResolution, FixedQualitiesAndWallpapersIgnoreTheSources) {
  struct Case {
    CanvasSettings settings;
    Pixels expected;
  };
  // At 8000 × 8000 this source has more than four times the pixels a 1080 × 1920 canvas needs, so
  // a size that followed it by mistake would differ clearly.
  const SourceAsset huge = video(id(1), 5000, 8000, 8000);
  // Sides come out even: 480 × 16 / 9 is 853.3 and becomes 852, and a wallpaper width of 1179
  // becomes 1178. The wallpaper rows use the 4K and automatic qualities to show that the aspect
  // ratio is decided before the quality.
  const Case cases[] = {
      {canvas(AspectRatioID::portrait916, ExportQuality::p720), {720, 1280}},
      {canvas(AspectRatioID::portrait916, ExportQuality::p480), {480, 852}},
      {canvas(AspectRatioID::landscape169, ExportQuality::p1080), {1920, 1080}},
      {canvas(AspectRatioID::wallpaper, ExportQuality::p4k), {1080, 1920}},
      {canvas(AspectRatioID::wallpaper, ExportQuality::automatic, CustomRatio{1179, 2556}), {1178, 2556}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixels(OR::resolve(single(c.settings, huge))), c.expected);
    EXPECT_EQ(pixels(OR::resolve(document(TemplateID::single, {}, {}, 3000, c.settings))), c.expected);
  }
}

TEST(OutputResolution, AutomaticFollowsTheSourcesUpToA4KFrame) {
  struct Case {
    const char* name;
    ProjectDocument doc;
    Pixels expected;
  };
  const auto p916 = canvas(AspectRatioID::portrait916, ExportQuality::automatic);
  // The 4K quality is used here on purpose: it takes the same source-following path as the
  // automatic one.
  const auto l169 = canvas(AspectRatioID::landscape169, ExportQuality::p4k);
  const auto p34 = canvas(AspectRatioID::portrait34, ExportQuality::automatic);
  const auto custom31 = canvas(AspectRatioID::custom, ExportQuality::automatic, CustomRatio{3, 1});
  // Row by row the factor is the source ratio held between 1 and the 4K limit. On the 3:1 canvas
  // of 3240 × 1080 the limit is 3840 / 3240 = 1.185, which gives 3840 × 1280. With zoom 10 counted
  // as 3, a width of 4860 gives 4860 / (1080 × 3) = 1.5, hence 1620 × 2880.
  const Case cases[] = {
      {"4K video at zoom 1", single(p916, video(id(1), 5000, 2160, 3840)), {2160, 3840}},
      {"nothing placed", document(TemplateID::single, {}, {}, 3000, p916), {1080, 1920}},
      {"ratio 1.5 on 16:9", single(l169, videoAtRatio(1.5, {1920, 1080})), {2880, 1620}},
      {"ratio 2.8 on 3:4 is capped at 2", single(p34, videoAtRatio(2.8, {1080, 1440})), {2160, 2880}},
      {"ratio 5 on a 3:1 custom canvas", single(custom31, videoAtRatio(5, {3240, 1080})), {3840, 1280}},
      {"small source keeps the base", single(p916, video(id(1), 5000, 640, 360)), {1080, 1920}},
      {"zoom 2 halves the ratio", single(p916, video(id(1), 5000, 2160, 3840), 2), {1080, 1920}},
      {"zoom 10 counts as 3", single(p916, video(id(1), 5000, 4860, 8640), 10), {1620, 2880}},
      {"zoom below 1 counts as 1", single(p916, video(id(1), 5000, 2160, 3840), 0.2), {2160, 3840}},
      {"a photo uses its own size", single(p916, photo(id(1), 1620, 2880)), {1620, 2880}},
      {"a live photo uses its motion", single(p916, livePhoto(id(1), 2000, 4320, 7680, 1080, 1920)), {1080, 1920}},
      {"a video without size is skipped", single(p916, video(id(1), 5000, 0, 0)), {1080, 1920}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixels(OR::automatic(c.doc)), c.expected) << c.name;
    EXPECT_EQ(pixels(OR::resolve(c.doc)), c.expected) << c.name;
  }
}

TEST(OutputResolution, CoverFollowsTheSourcesWithinItsLimits) {
  struct Case {
    const char* name;
    ProjectDocument doc;
    Pixels expected;
  };
  // The qualities vary although the cover ignores them: the p720 canvas with nothing placed still
  // gives 1080 × 1440.
  const auto p34 = canvas(AspectRatioID::portrait34, ExportQuality::p720);
  const auto sq = canvas(AspectRatioID::square, ExportQuality::p1080);
  const auto p916 = canvas(AspectRatioID::portrait916, ExportQuality::p1080);
  // For the 8000 square the area limit wins: sqrt(24000000) is 4898.98, floored to 4898. In
  // stack-2 the top video reaches min(1920 / 1080, 1080 / 960) = 1.125 and the bottom one 1, so
  // the larger gives 1215 × 2160. The live photo row takes its size from the 1080 × 1440 motion,
  // as its placement does not select the still.
  const Case cases[] = {
      {"12 MP photo on 3:4", single(p34, photo(id(1), 3024, 4032)), {3024, 4032}},
      {"8000 x 8000 photo held to 24 MP", single(sq, photo(id(1), 8000, 8000)), {4898, 4898}},
      {"nothing placed", document(TemplateID::single, {}, {}, 3000, p34), {1080, 1440}},
      {"two videos in stack-2",
       document(TemplateID::stack2, {video(id(1), 5000, 1920, 1080), video(id(2), 5000, 1080, 1920)},
                {place(id(1), "top"), place(id(2), "bottom")}, 3000, p916),
       {1215, 2160}},
      {"zoom 2 halves the ratio", single(p34, photo(id(1), 3024, 4032), 2), {1512, 2016}},
      {"a small source shrinks the cover", single(p34, photo(id(1), 540, 720)), {540, 720}},
      {"a live photo's own still counts", single(p34, livePhoto(id(1), 2000, 3024, 4032, 1080, 1440)), {1080, 1440}},
      {"a wallpaper is its canvas",
       single(canvas(AspectRatioID::wallpaper, ExportQuality::p4k, CustomRatio{1179, 2556}), photo(id(1), 8000, 8000)),
       {1178, 2556}},
      {"long side held to 8192", single(canvas(AspectRatioID::custom, ExportQuality::p480, CustomRatio{3, 1}),
                                        photo(id(1), 30000, 10000)),
       {8192, 2730}},
  };
  for (const auto& c : cases) EXPECT_EQ(pixels(OR::cover(c.doc)), c.expected) << c.name;
}

TEST(OutputResolution, LiveCoverUsesTheStillOnlyWhenThePlacementDoes) {
  const auto p34 = canvas(AspectRatioID::portrait34, ExportQuality::p1080);
  ProjectDocument doc = single(p34, livePhoto(id(1), 2000, 3024, 4032, 1080, 1440));
  // Only `coverSource` changes between the two checks. The motion has ratio 1 against the 1080 ×
  // 1440 canvas, the still 3024 / 1080 = 2.8.
  doc.placements[0].coverSource = CoverSource::videoFrame;
  EXPECT_EQ(pixels(OR::cover(doc)), (Pixels{1080, 1440}));
  doc.placements[0].coverSource = CoverSource::originalPhoto;
  EXPECT_EQ(pixels(OR::cover(doc)), (Pixels{3024, 4032}));
}

TEST(OutputResolution, CoverWithAShortEdgeLimitOnlyShrinks) {
  const auto p34 = canvas(AspectRatioID::portrait34, ExportQuality::p1080);
  const auto sq = canvas(AspectRatioID::square, ExportQuality::p1080);
  const ProjectDocument twelveMP = single(p34, photo(id(1), 3024, 4032));
  // 2160 / 3024 is about 0.714, which takes 4032 to 2880. The limit of 5000 would give a factor
  // above 1 and is held to 1.
  EXPECT_EQ(pixels(OR::cover(twelveMP, 2160)), (Pixels{2160, 2880}));
  EXPECT_EQ(pixels(OR::cover(twelveMP, 5000)), (Pixels{3024, 4032}));
  const ProjectDocument square1000 = single(sq, photo(id(1), 1000, 1000));
  EXPECT_EQ(pixels(OR::cover(square1000)), (Pixels{1000, 1000}));
  EXPECT_EQ(pixels(OR::cover(square1000, 4000)), (Pixels{1000, 1000}));
  // A limit below 2 counts as 2.
  for (std::int64_t limit : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-5}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(pixels(OR::cover(square1000, limit)), (Pixels{2, 2})) << limit;
  }
}

TEST(OutputResolution, PlacementsWithoutAssetOrSlotHaveNoSay) {
  const auto p916 = canvas(AspectRatioID::portrait916, ExportQuality::automatic);
  const SourceAsset big = video(id(1), 5000, 2160, 3840);
  // The source would double the canvas if it counted, so getting the plain base back shows that
  // the placement was skipped.
  const ProjectDocument wrongSlot = document(TemplateID::single, {big}, {place(id(1), "top")}, 3000, p916);
  const ProjectDocument missingAsset = document(TemplateID::single, {big}, {place(id(2), "full")}, 3000, p916);
  for (const ProjectDocument* doc : {&wrongSlot, &missingAsset}) {
    EXPECT_EQ(pixels(OR::automatic(*doc)), (Pixels{1080, 1920}));
    EXPECT_EQ(pixels(OR::cover(*doc)), (Pixels{1080, 1920}));
  }
}

TEST(OutputResolution, HostileSizesStayDefined) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto wall = canvas(AspectRatioID::wallpaper, ExportQuality::p4k, CustomRatio{kMax, kMax});
  const auto p916 = canvas(AspectRatioID::portrait916, ExportQuality::automatic);
  for (const CanvasSettings& settings : {wall, p916}) {
    // The 1 × 1 source drives the cover factor so low that both sides would floor to 0 without the
    // minimum of 2.
    for (SourceAsset asset : {video(id(1), 5000, kMax, kMax), video(id(1), 5000, 1, 1), photo(id(1), kMax, 1)}) {
      for (double scale : {0.0, 1.0, 1e308, std::numeric_limits<double>::infinity(), std::nan("")}) {
        ProjectDocument doc = single(settings, asset, scale);
        doc.placements[0].crop.scale = scale;  // also values the initializer would have clamped
        for (const CanvasSize& s : {OR::resolve(doc), OR::automatic(doc), OR::cover(doc), OR::cover(doc, 1080)}) {
          EXPECT_GE(s.width(), 2);
          EXPECT_GE(s.height(), 2);
        }
      }
    }
  }
}
