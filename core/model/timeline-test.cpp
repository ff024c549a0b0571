/*
 * Exercises the timeline rules, from the scalar limits up to edits of whole documents. Several
 * tests walk a table of cases, build a small document with the fixtures, run one operation and
 * compare the resulting fields. Where a test needs times that break the rules, it writes them
 * after the document is built, since building one already normalises its covers and would alter
 * the input. The last test replaces expected values with a sweep over extreme numbers.
 */
#include "core/model/timeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/project-fixtures.h"

using namespace tessel::core;
using namespace tessel::core::fixtures;
namespace PT = tessel::core::ProjectTimeline;

namespace {

// The ends of the 64-bit range show that sums saturate: `kMin` minus the 34 ms tail has to stay
// very negative and give a start of 0, not wrap round to a large positive one.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One video placement in "full" (start 1000, cover 500) on a 10 s asset, output 3000 ms.
ProjectDocument oneVideo(std::int64_t sourceMs = 10000, std::int64_t start = 1000, std::int64_t cover = 500,
                         std::int64_t output = 3000) {
  return document(TemplateID::single, {video(id(1), sourceMs)}, {place(id(1), "full", start, cover)}, output);
}

}  // namespace

TEST(ProjectTimeline, Constants) {
  EXPECT_EQ(PT::minimumDurationMs, 1000);
  EXPECT_EQ(PT::maximumDurationMs, 3900);
  EXPECT_EQ(PT::exportDurationBounds, (DurationRange{1000, 3900}));
}

TEST(ProjectTimeline, ScalarRules) {
  struct StartCase {
    std::int64_t source, expected;
  };
  // The last 34 ms come off before truncation, so 135 gives 101 and then 100, while 134 is the
  // shortest source that reaches 100. Sources of 33 ms or less, negative ones included, stop at 0.
  for (const auto& c : {StartCase{10000, 9900}, StartCase{134, 100}, StartCase{135, 100}, StartCase{33, 0},
                        StartCase{34, 0}, StartCase{0, 0}, StartCase{-500, 0}, StartCase{kMin, 0},
                        StartCase{kMax, (kMax - 34) / 100 * 100}}) {
    EXPECT_EQ(PT::maximumStartMs(c.source), c.expected) << c.source;
  }

  struct DefaultStartCase {
    std::int64_t source, output, expected;
  };
  // Half of source minus output, by integer division: 3003 - 3000 leaves 3, so the start is 1, and
  // 3001 gives 0. A negative output counts as 0, which is why 5000 with -100 gives 2500 and not
  // 2550.
  for (const auto& c : {DefaultStartCase{10000, 3000, 3500}, DefaultStartCase{2000, 3000, 0},
                        DefaultStartCase{3001, 3000, 0}, DefaultStartCase{3003, 3000, 1},
                        DefaultStartCase{5000, -100, 2500}, DefaultStartCase{kMin, 3000, 0},
                        DefaultStartCase{kMax, kMin, kMax / 2}}) {
    EXPECT_EQ(PT::defaultStartTimeMs(c.source, c.output), c.expected) << c.source << " " << c.output;
  }

  struct CoverCase {
    std::int64_t source, start, output, expected;
  };
  // The tighter of two limits wins and is then truncated. For 10000, 1000, 3000 the source leaves
  // 8966 and the output 2900, so 2900; for 2500, 1500, 3000 the source leaves 966, so 900. With
  // `kMax` and `kMin` the source side saturates and the output side decides.
  for (const auto& c : {CoverCase{10000, 1000, 3000, 2900}, CoverCase{2500, 1500, 3000, 900},
                        CoverCase{10000, 9900, 3000, 0}, CoverCase{10000, 0, 50, 0},
                        CoverCase{1000, 2000, 3000, 0}, CoverCase{kMax, kMin, kMax, (kMax - 100) / 100 * 100},
                        CoverCase{kMin, kMax, kMin, 0}}) {
    EXPECT_EQ(PT::maximumCoverMs(c.source, c.start, c.output), c.expected)
        << c.source << " " << c.start << " " << c.output;
  }

  EXPECT_EQ(PT::defaultDurationMs({1000, 3900}), 3000);
  EXPECT_EQ(PT::defaultDurationMs({3500, 3900}), 3500);
  EXPECT_EQ(PT::defaultDurationMs({100, 2000}), 2000);

  struct ExportCase {
    std::int64_t duration;
    DurationRange bounds;
    bool expected;
  };
  // Being on the grid is a separate condition from being in range: 3050 fails even with the widest
  // bounds. The sign is not checked, so -100 passes inside -1000 to 0.
  for (const auto& c : {ExportCase{3000, {1000, 3900}, true}, ExportCase{3050, {1000, 3900}, false},
                        ExportCase{3050, {kMin, kMax}, false}, ExportCase{1000, {1000, 3900}, true},
                        ExportCase{3900, {1000, 3900}, true}, ExportCase{900, {1000, 3900}, false},
                        ExportCase{4000, {1000, 3900}, false}, ExportCase{-100, {-1000, 0}, true}}) {
    EXPECT_EQ(PT::canExport(c.duration, c.bounds), c.expected) << c.duration;
  }
}

// Motion sources count when they are placed and last at least 1 ms. The shortest of them, rounded
// up to the grid, becomes the lower bound, while the upper bound stays at 3900.
TEST(ProjectTimeline, DurationBoundsFollowTheShortestPlacedMotion) {
  struct Case {
    const char* name;
    ProjectDocument doc;
    DurationRange expected;
  };
  // Rounding goes up, so 2345 gives 2400 and 50 gives 100. A 5000 ms video is cut to 3900, which
  // leaves a range of one value. The unplaced 500 ms video would pull the lower bound down to 500
  // if it counted.
  const Case cases[] = {
      {"nothing placed", document(TemplateID::single, {}, {}), {1000, 3900}},
      {"only a photo", document(TemplateID::single, {photo(id(1))}, {place(id(1), "full")}), {1000, 3900}},
      {"video 2345", document(TemplateID::single, {video(id(1), 2345)}, {place(id(1), "full")}), {2400, 3900}},
      {"video 50", document(TemplateID::single, {video(id(1), 50)}, {place(id(1), "full")}), {100, 3900}},
      {"video 5000", document(TemplateID::single, {video(id(1), 5000)}, {place(id(1), "full")}), {3900, 3900}},
      {"video 0 does not count", document(TemplateID::single, {video(id(1), 0)}, {place(id(1), "full")}),
       {1000, 3900}},
      {"live photo 1500 and video 2600",
       document(TemplateID::stack2, {livePhoto(id(1), 1500), video(id(2), 2600)},
                {place(id(1), "top"), place(id(2), "bottom")}),
       {1500, 3900}},
      {"unplaced 500 ms video",
       document(TemplateID::single, {video(id(1), 2600), video(id(2), 500)}, {place(id(1), "full")}),
       {2600, 3900}},
      {"huge video", document(TemplateID::single, {video(id(1), kMax)}, {place(id(1), "full")}), {3900, 3900}},
  };
  for (const auto& c : cases) EXPECT_EQ(PT::durationBounds(c.doc), c.expected) << c.name;
}

TEST(ProjectTimeline, NormalizeCoversKeepsCoversOnTheGridAndInRange) {
  struct Case {
    const char* name;
    SourceAsset asset;
    std::int64_t start, cover, output, expected;
  };
  // With a 3000 ms output the output side allows 2900. For the 2500 ms video started at 1500, 2500
  // - 1500 - 34 = 966 makes the limit 900. The 50 ms output is under one grid step, so the call
  // returns before touching the cover and 1234 stays off the grid.
  const Case cases[] = {
      {"late cover on a long video", video(id(1), 10000), 0, 2999, 3000, 2900},
      {"negative cover", video(id(1), 10000), 0, -150, 3000, 0},
      {"cover past the source's end", video(id(1), 2500), 1500, 2000, 3000, 900},
      {"photo", photo(id(1)), 0, 4000, 3000, 2900},
      {"short output changes nothing", video(id(1), 10000), 0, 1234, 50, 1234},
      {"on the grid stays", video(id(1), 10000), 0, 1200, 3000, 1200},
      {"truncated toward zero", video(id(1), 10000), 0, 1299, 3000, 1200},
      {"extreme cover", video(id(1), kMax), kMin, kMax, kMax, (kMax - 100) / 100 * 100},
      {"extreme negative", video(id(1), kMin), kMax, kMin, 3000, 0},
  };
  for (const auto& c : cases) {
    ProjectDocument doc = document(TemplateID::single, {c.asset}, {place(id(1), "full")}, 3000);
    // Written after construction, because `document` would already have normalised the cover
    // against its own output of 3000.
    doc.outputDurationMs = c.output;
    doc.placements[0].startTimeMs = c.start;
    doc.placements[0].coverTimeMs = c.cover;
    PT::normalizeCovers(doc);
    EXPECT_EQ(doc.placements[0].coverTimeMs, c.expected) << c.name;
  }
}

// Without an asset there is no source length to measure against, so the cover of `id(9)` keeps
// even its off-grid value while the other placement is still corrected.
TEST(ProjectTimeline, NormalizeCoversLeavesPlacementsWithoutAnAsset) {
  ProjectDocument doc = document(TemplateID::stack2, {video(id(1), 10000)},
                                 {place(id(1), "top"), place(id(9), "bottom")});
  doc.placements[0].coverTimeMs = 1234;
  doc.placements[1].coverTimeMs = 1234;
  PT::normalizeCovers(doc);
  EXPECT_EQ(doc.placements[0].coverTimeMs, 1200);
  EXPECT_EQ(doc.placements[1].coverTimeMs, 1234);
}

TEST(ProjectTimeline, DocumentsAreNormalisedWhenMadeAndWhenRead) {
  const ProjectDocument made = document(TemplateID::single, {photo(id(1))}, {place(id(1), "full", 0, 1234)});
  EXPECT_EQ(made.placements[0].coverTimeMs, 1200);
  // The made document no longer holds 1234, so the value is put back into the JSON to show that
  // reading normalises on its own.
  Json json = made.toJson();
  json["placements"][0]["coverTimeMs"] = 1234;
  EXPECT_EQ(ProjectDocument::fromJson(json).placements[0].coverTimeMs, 1200);
}

// The four placements take different paths: a long video, a video shorter than the output, a
// photo, and an asset id the document does not contain.
TEST(ProjectTimeline, InitializeDefaultStartTimes) {
  ProjectDocument doc = document(TemplateID::grid4, {video(id(1), 10000), video(id(2), 2000), photo(id(3))},
                                 {place(id(1), "top-left", 0, 2950, 1, false), place(id(2), "top-right", 0, 0, 1, false),
                                  place(id(3), "bottom-left", 700, 0, 1, false), place(id(9), "bottom-right", 0, 0, 1, false)});
  EXPECT_TRUE(PT::initializeDefaultStartTimes(doc));
  // Half of 10000 - 3000. The 2000 ms video is shorter than the output, so its difference is held
  // at 0 and so is its start.
  EXPECT_EQ(doc.placements[0].startTimeMs, 3500);
  EXPECT_EQ(doc.placements[0].coverTimeMs, 2900);  // normalised afterwards
  EXPECT_EQ(doc.placements[1].startTimeMs, 0);
  EXPECT_EQ(doc.placements[2].startTimeMs, 700);  // a photo keeps its start
  EXPECT_TRUE(doc.placements[0].segmentStartInitialized);
  EXPECT_TRUE(doc.placements[2].segmentStartInitialized);
  EXPECT_FALSE(doc.placements[3].segmentStartInitialized);  // no asset: untouched
  // The one placement still unmarked has no asset, and skipping it does not count as a change, so
  // a second run reports false.
  EXPECT_FALSE(PT::initializeDefaultStartTimes(doc));
}

TEST(ProjectTimeline, AdjustMovesSegmentEdges) {
  struct Case {
    const char* name;
    SegmentEdge edge;
    double value;
    std::int64_t sourceMs, start, output;
    DurationRange bounds;
    std::int64_t duration, newStart, cover;
  };
  const DurationRange b{1000, 3900};
  // Trailing 4550: 4550 - 1000 = 3550 rounds to 3600. Leading 250: the end is 4000, so 3750 rounds
  // to 3800, the start becomes 200, and the cover's source moment 1500 now lies 1300 after the
  // start. On the 2000 ms source the start may not pass 1900, so with the end at 3000 the duration
  // cannot go below 1100. Move 20000 stops at 9900, where only 66 ms remain before the tail, and
  // the cover falls to 0.
  const Case cases[] = {
      {"trailing 4550", SegmentEdge::trailing, 4550, 10000, 1000, 3000, b, 3600, 1000, 500},
      {"trailing -50", SegmentEdge::trailing, -50, 10000, 1000, 3000, b, 1000, 1000, 500},
      {"trailing 9999", SegmentEdge::trailing, 9999, 10000, 1000, 3000, b, 3900, 1000, 500},
      {"move 8950", SegmentEdge::move, 8950, 10000, 1000, 3000, b, 3000, 9000, 500},
      {"move 20000", SegmentEdge::move, 20000, 10000, 1000, 3000, b, 3000, 9900, 0},
      {"move -1", SegmentEdge::move, -1, 10000, 1000, 3000, b, 3000, 0, 500},
      {"leading 250", SegmentEdge::leading, 250, 10000, 1000, 3000, b, 3800, 200, 1300},
      {"leading 3500", SegmentEdge::leading, 3500, 10000, 1000, 3000, b, 1000, 3000, 0},
      {"leading on a short source", SegmentEdge::leading, 2500, 2000, 0, 3000, b, 1100, 1900, 0},
      {"leading with no room changes nothing", SegmentEdge::leading, 500, 10000, 0, 2000, {3000, 3900}, 2000, 0, 500},
      {"trailing with an empty range lands on its upper end", SegmentEdge::trailing, 3000, 10000, 1000, 3000,
       {3900, 1000}, 1000, 1000, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectDocument doc = oneVideo(c.sourceMs, 0, 0, 3000);
    doc.placements[0].startTimeMs = c.start;
    doc.placements[0].coverTimeMs = 500;
    // Cleared so that the last check can tell an edit that ran to its end, which sets the mark,
    // from one that returned early.
    doc.placements[0].segmentStartInitialized = false;
    doc.outputDurationMs = c.output;
    PT::adjust(doc, "full", c.edge, c.value, c.bounds);
    EXPECT_EQ(doc.outputDurationMs, c.duration);
    EXPECT_EQ(doc.placements[0].startTimeMs, c.newStart);
    EXPECT_EQ(doc.placements[0].coverTimeMs, c.cover);
    // A leading edge without room changes nothing at all, not even the initialised mark.
    EXPECT_EQ(doc.placements[0].segmentStartInitialized,
              std::string_view(c.name) != "leading with no room changes nothing");
  }
}

TEST(ProjectTimeline, AdjustIgnoresWhatItCannotMove) {
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (SegmentEdge edge : {SegmentEdge::leading, SegmentEdge::trailing, SegmentEdge::move}) {
    for (double v : values) {
      ProjectDocument doc = oneVideo();
      // The mark starts out false, so an edit that ran on would show up as a difference even if it
      // left the times as they were.
      doc.placements[0].segmentStartInitialized = false;
      const ProjectDocument before = doc;
      PT::adjust(doc, "full", edge, v, PT::exportDurationBounds);
      EXPECT_EQ(doc, before);
    }
    ProjectDocument unknownSlot = oneVideo();
    unknownSlot.placements[0].segmentStartInitialized = false;
    const ProjectDocument before = unknownSlot;
    // The document's one placement sits in "full", so no placement matches "top".
    PT::adjust(unknownSlot, "top", edge, 2000, PT::exportDurationBounds);
    EXPECT_EQ(unknownSlot, before);

    // Three assets that cannot be edited: a photo, a video with no length, and a video whose id
    // differs from the placement's, which leaves the placement without an asset.
    for (SourceAsset asset : {photo(id(1)), video(id(1), 0), video(id(2), 10000)}) {
      ProjectDocument doc = document(TemplateID::single, {asset}, {place(id(1), "full", 1000, 500, 1, false)});
      const ProjectDocument unchanged = doc;
      PT::adjust(doc, "full", edge, 2000, PT::exportDurationBounds);
      EXPECT_EQ(doc, unchanged);
    }
  }
}

// Two placements share the slot "top"; the first in list order moves and the second must keep its
// start.
TEST(ProjectTimeline, AdjustActsOnTheFirstPlacementInTheSlot) {
  ProjectDocument doc = document(TemplateID::stack2, {video(id(1), 10000), video(id(2), 10000)},
                                 {place(id(1), "top", 1000), place(id(2), "top", 2000)});
  PT::adjust(doc, "top", SegmentEdge::move, 5000, PT::exportDurationBounds);
  EXPECT_EQ(doc.placements[0].startTimeMs, 5000);
  EXPECT_EQ(doc.placements[1].startTimeMs, 2000);
}

// Runs 3 edges over 5 sources, 5 starts, 5 outputs and 5 positions, 1875 combinations in all,
// through the calls whose sums could leave the 64-bit range.
TEST(ProjectTimeline, HostileNumbersGiveDefinedResults) {
  const std::int64_t extremes[] = {kMin, -1, 0, 1, kMax};
  const double drops[] = {-1e300, -1, 0, 1e18, 1e300};
  for (SegmentEdge edge : {SegmentEdge::leading, SegmentEdge::trailing, SegmentEdge::move}) {
    for (std::int64_t source : extremes) {
      for (std::int64_t start : extremes) {
        for (std::int64_t output : extremes) {
          for (double drop : drops) {
            // Built from ordinary numbers first; the extremes are written in afterwards so that
            // they reach `adjust` unnormalised.
            ProjectDocument doc = oneVideo(1000, 0, 0, 3000);
            doc.assets[0].durationMs = source;
            doc.placements[0].startTimeMs = start;
            doc.placements[0].coverTimeMs = start;
            doc.outputDurationMs = output;
            // The widest bounds keep the duration from being pulled back to ordinary numbers, so
            // extreme outputs can reach `normalizeCovers` too.
            const DurationRange bounds{kMin, kMax};
            PT::adjust(doc, "full", edge, drop, bounds);
            PT::normalizeCovers(doc);
            PT::durationBounds(doc);
            // The cover starts out equal to `start`, and an output below 100 leaves covers alone,
            // so a negative one can survive. One that began at 0 or above must not end below 0.
            EXPECT_GE(doc.placements[0].coverTimeMs, start < 0 ? kMin : 0);
          }
        }
      }
    }
  }
}
