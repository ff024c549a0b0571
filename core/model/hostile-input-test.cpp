// Random documents with extreme numbers through every core rule: each must give a
// defined answer within its stated bounds (and the sanitizer build checks there is no
// overflow or out-of-bounds access on the way). Seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/model/canvas-geometry.h"
#include "core/model/core-error.h"
#include "core/model/output-resolution.h"
#include "core/model/project-fixtures.h"
#include "core/model/project-validation.h"
#include "core/model/templates.h"
#include "core/model/timeline.h"

using namespace tessel::core;
using namespace tessel::core::fixtures;

namespace {

// Source of random values that favours edge cases. Every draw comes from the one engine, so
// adding, removing or reordering a draw changes all values after it and gives a different set of
// documents for the same seed.
class Hostile {
 public:
  explicit Hostile(std::uint32_t seed) : rng_(seed) {}

  // One draw in three is uniform over -20000 to 20000; the others come from the list, which sits
  // on and beside limits such as 99, 100 and 101, and includes both ends of the 64-bit range.
  std::int64_t integer() {
    static constexpr std::int64_t picks[] = {std::numeric_limits<std::int64_t>::min(), -1000000, -101, -1, 0, 1, 2,
                                             33, 34, 99, 100, 101, 999, 1000, 2999, 3000, 3900, 15000, 1 << 30,
                                             std::numeric_limits<std::int64_t>::max()};
    if (pick(3) == 0) return std::uniform_int_distribution<std::int64_t>(-20000, 20000)(rng_);
    return picks[pick(std::size(picks))];
  }

  // Mixes like integer(): one draw in three is an ordinary number, the rest are values such as
  // NaN, the infinities, negative zero and 1e18, which lies far outside any picture size.
  double real() {
    static constexpr double picks[] = {std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::denorm_min(),
                                       -0.0, 0.5, 1, 3, 1e18, -1e18};
    if (pick(3) == 0) return std::uniform_real_distribution<double>(-5000, 15000)(rng_);
    return picks[pick(std::size(picks))];
  }

  // Gives an index from 0 to n - 1, so pick(2) serves as a coin toss. n must be at least 1: with
  // 0, n - 1 wraps to the largest size_t and the result is no valid index.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  template <class E>
  E oneOf() {
    const auto cases = allCases<E>();
    return cases[pick(cases.size())];
  }

  // One time in five gives an id meant to match no slot, either empty or "nowhere"; otherwise a
  // real slot of template t.
  std::string slotId(TemplateID t) {
    const auto& slots = TemplateCatalog::definition(t).slots;
    if (pick(5) == 0) return pick(2) ? "" : "nowhere";
    return slots[pick(slots.size())].id;
  }

  ProjectDocument document() {
    const TemplateID t = oneOf<TemplateID>();
    std::vector<SourceAsset> assets;
    const std::size_t count = pick(5);
    for (std::size_t i = 0; i < count; ++i) {
      // Up to four assets share the ids 0 to 3, so duplicates are common. Placements below draw
      // from 0 to 4, and no asset is given 4, so some placements point at nothing.
      SourceAsset a = fixtures::video(id(static_cast<std::uint8_t>(pick(4))), 0);
      a.kind = oneOf<SourceAssetKind>();
      a.durationMs = integer();
      a.width = integer();
      a.height = integer();
      a.motionWidth = integer();
      a.motionHeight = integer();
      if (pick(2)) a.pairedRelativePath = pick(2) ? "" : "x.mov";
      if (pick(2)) a.nativeCoverTimeMs = integer();
      assets.push_back(a);
    }
    std::vector<Placement> placements;
    const std::size_t placed = pick(5);
    for (std::size_t i = 0; i < placed; ++i) {
      Placement p = place(id(static_cast<std::uint8_t>(pick(5))), slotId(t));
      p.startTimeMs = integer();
      p.coverTimeMs = integer();
      p.segmentStartInitialized = pick(2);
      p.coverSource = oneOf<CoverSource>();
      p.rotation = integer();
      p.crop.normalizedCenterX = real();
      p.crop.normalizedCenterY = real();
      p.crop.scale = real();
      placements.push_back(p);
    }
    std::optional<CustomRatio> ratio;
    if (pick(2)) ratio = CustomRatio{integer(), integer()};
    ProjectDocument doc = fixtures::document(t, assets, placements, 3000,
                                             canvas(oneOf<AspectRatioID>(), oneOf<ExportQuality>(), ratio));
    // Replaces the 3000 passed to the fixture above, so the duration can be negative, zero or
    // huge.
    doc.outputDurationMs = integer();
    // Three documents in four get schema 2; the rest get any integer, which may by chance be 2 as
    // well.
    doc.schemaVersion = pick(4) ? 2 : integer();
    return doc;
  }

 private:
  std::mt19937 rng_;
};

}  // namespace

TEST(HostileInput, EveryRuleAnswersWithinItsBounds) {
  Hostile h(20261214);
  for (int round = 0; round < 4000; ++round) {
    ProjectDocument doc = h.document();

    // Both outcomes are fine here: a document may pass or be refused. Only TesselCoreError is
    // swallowed, so an exception of another type escapes and fails the test. The rules below run
    // on refused documents too.
    try {
      ProjectValidation::validate(doc, h.pick(2) ? std::optional<DurationRange>() : DurationRange{h.integer(), h.integer()});
    } catch (const TesselCoreError&) {
    }

    const DurationRange bounds = ProjectTimeline::durationBounds(doc);
    EXPECT_GE(bounds.lower, 100);
    EXPECT_LE(bounds.lower, 3900);
    EXPECT_EQ(bounds.upper, 3900);

    // These three calls change doc in place, and the cover checks below describe its state after
    // normalizeCovers(), so that call has to come last.
    ProjectTimeline::initializeDefaultStartTimes(doc);
    ProjectTimeline::adjust(doc, h.slotId(doc.templateID), static_cast<SegmentEdge>(h.pick(3)), h.real(),
                            DurationRange{h.integer(), h.integer()});
    ProjectTimeline::normalizeCovers(doc);
    // Below 100 the two cover bounds contradict each other: an output of 50 ms would ask for a
    // cover time of at least 0 and at most -50.
    if (doc.outputDurationMs >= 100) {
      for (const Placement& p : doc.placements) {
        const bool hasAsset = std::any_of(doc.assets.begin(), doc.assets.end(),
                                          [&](const SourceAsset& a) { return a.id() == p.sourceAssetID; });
        // A placement whose asset is absent has no source to fit a cover time to, so nothing is
        // asserted about it.
        if (!hasAsset) continue;
        EXPECT_GE(p.coverTimeMs, 0);
        EXPECT_LE(p.coverTimeMs, doc.outputDurationMs - 100);
        // A photo's limit is the output less 100 ms, on the grid only when the output is.
        if (doc.outputDurationMs % 100 == 0) {
          EXPECT_EQ(p.coverTimeMs % 100, 0);
        }
      }
    }

    const CanvasSize canvasSize = CanvasGeometry::size(doc.canvas);
    EXPECT_GE(canvasSize.width(), 2);
    EXPECT_GE(canvasSize.height(), 2);
    // The wallpaper canvas is held only to the minimum of 2 by 2 above; the short edge taken from
    // the quality and the 3 to 1 limit apply to the other ratios.
    if (doc.canvas.aspectRatio != AspectRatioID::wallpaper) {
      const std::int64_t shortSide = std::min(canvasSize.width(), canvasSize.height());
      const std::int64_t longSide = std::max(canvasSize.width(), canvasSize.height());
      EXPECT_EQ(shortSide, shortEdge(doc.canvas.quality));
      EXPECT_EQ(longSide % 2, 0);
      EXPECT_LE(longSide, 3 * shortSide);
    }

    for (const CanvasSize& s : {OutputResolution::resolve(doc), OutputResolution::cover(doc),
                                OutputResolution::cover(doc, h.integer())}) {
      EXPECT_GE(s.width(), 2);
      EXPECT_GE(s.height(), 2);
    }

    for (const Placement& p : doc.placements) {
      const Size source{h.real(), h.real()};
      const Size target{h.real(), h.real()};
      const CropPosition c = CropGeometry::clamped(p.crop, source, target);
      // NaN compares false with everything, so these range checks also fail if a NaN centre or
      // scale gets through.
      EXPECT_TRUE(c.normalizedCenterX >= 0 && c.normalizedCenterX <= 1);
      EXPECT_TRUE(c.normalizedCenterY >= 0 && c.normalizedCenterY <= 1);
      EXPECT_TRUE(c.scale >= 1 && c.scale <= 3);
      // The results of this call and the next ones are dropped; the point is that they return at
      // all for NaN, infinite or negative sizes.
      CropGeometry::drawnRect(source, Rect{h.real(), h.real(), h.real(), h.real()}, p.crop);
      CropGeometry::videoTransform(source, AffineTransform{h.real(), h.real(), h.real(), h.real(), h.real(), h.real()},
                                   Rect{0, 0, target.width, target.height}, p.crop);
      CropGeometry::orientedSourceSize(source, p.rotation);
      const auto& definition = TemplateCatalog::definition(doc.templateID);
      definition.neighbour(p.slotID, h.oneOf<SlotDirection>());
      // p.slotID may be one of the unknown ids from slotId(), so a throw is allowed, but only as
      // invalidSlot.
      try {
        definition.rect(p.slotID, target);
      } catch (const TesselCoreError& e) {
        EXPECT_EQ(e.errorCase(), TesselCoreError::Case::invalidSlot);
      }
    }
  }
}
