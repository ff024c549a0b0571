/*
 * Computes the limits for segment starts, covers and output durations, and edits a document's
 * placements to fit them. The public functions share a few grid and clamp helpers, and the
 * `checked` operations carry the integer sums that could overflow. `adjust` and
 * `initializeDefaultStartTimes` write new starts or durations first and call `normalizeCovers`
 * last, because a cover's limit depends on both. Nothing is kept between calls; the document
 * passed in holds all the state.
 */
#include "core/model/timeline.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "core/model/checked-math.h"
#include "core/model/project-document.h"

namespace tessel::core::ProjectTimeline {

namespace {

constexpr std::int64_t kGrid = 100;
// How far a cover must stay before the end of the output.
constexpr std::int64_t kCoverMarginMs = 100;

// Integer division by the grid, truncating toward zero, times the grid.
std::int64_t truncateToGrid(std::int64_t ms) { return ms / kGrid * kGrid; }

// Division truncates toward zero, which for negatives is already the ceiling: -150 gives -100.
// Only a positive remainder needs a step up, so 1050 gives 1100. Near the top of the range that
// step can overflow, hence the checked product.
std::int64_t ceilToGrid(std::int64_t ms) {
  std::int64_t q = ms / kGrid;
  if (ms % kGrid > 0) ++q;
  return checked::mul(q, kGrid);
}

double clampDouble(double x, double low, double high) { return std::min(std::max(x, low), high); }

// Unlike `std::clamp`, which is undefined when low exceeds high, this order of max and min then
// returns `high`: 1000 with low 3900 and high 1000 gives 1000.
std::int64_t clampInt(std::int64_t x, std::int64_t low, std::int64_t high) { return std::min(std::max(x, low), high); }

// round(x / 100) × 100, saturating.
std::int64_t roundToGrid(double ms) { return checked::mul(checked::roundToInt(ms / 100.0), kGrid); }

// The result points into `document.assets`, so it holds only while that list is unchanged. Null
// when no asset matches.
const SourceAsset* assetOf(const ProjectDocument& document, const Placement& placement) {
  for (const SourceAsset& asset : document.assets) {
    if (asset.id() == placement.sourceAssetID) return &asset;
  }
  return nullptr;
}

}  // namespace

std::int64_t maximumStartMs(std::int64_t sourceDurationMs) {
  return truncateToGrid(std::max(checked::sub(sourceDurationMs, kSourceTailMs), std::int64_t{0}));
}

std::int64_t defaultStartTimeMs(std::int64_t sourceDurationMs, std::int64_t outputDurationMs) {
  // A negative output counts as 0, or the start would land past the middle of the source. The half
  // is not rounded to the grid.
  return std::max(checked::sub(sourceDurationMs, std::max(outputDurationMs, std::int64_t{0})), std::int64_t{0}) / 2;
}

std::int64_t maximumCoverMs(std::int64_t sourceDurationMs, std::int64_t startTimeMs, std::int64_t outputDurationMs) {
  // The cover is counted from the segment start, so the start comes off as well as the tail. A
  // start past the source's end makes this negative (1000 - 2000 - 34), and the floor below turns
  // it into 0.
  const std::int64_t sourceLimit = checked::sub(checked::sub(sourceDurationMs, startTimeMs), kSourceTailMs);
  const std::int64_t outputLimit = checked::sub(outputDurationMs, kCoverMarginMs);
  return truncateToGrid(std::max(std::min(sourceLimit, outputLimit), std::int64_t{0}));
}

std::int64_t defaultDurationMs(DurationRange range) {
  return std::min(std::max(range.lower, std::int64_t{3000}), range.upper);
}

bool canExport(std::int64_t durationMs, DurationRange bounds) {
  return bounds.lower <= durationMs && durationMs <= bounds.upper && durationMs % kGrid == 0;
}

DurationRange durationBounds(const ProjectDocument& document) {
  std::set<Uuid> placed;
  for (const Placement& placement : document.placements) placed.insert(placement.sourceAssetID);
  std::optional<std::int64_t> shortest;
  for (const SourceAsset& asset : document.assets) {
    if (!placed.contains(asset.id()) || !isMotion(asset.kind) || asset.durationMs < 1) continue;
    if (!shortest || asset.durationMs < *shortest) shortest = asset.durationMs;
  }
  if (!shortest) return exportDurationBounds;
  // The clamp happens while the value is still a double: a huge length rounded up may not fit in
  // 64 bits, and converting it would be undefined.
  const double lower = std::ceil(static_cast<double>(*shortest) / 100.0) * 100.0;
  return {static_cast<std::int64_t>(clampDouble(lower, 100.0, static_cast<double>(maximumDurationMs))),
          maximumDurationMs};
}

void normalizeCovers(ProjectDocument& document) {
  const std::int64_t output = document.outputDurationMs;
  // Past this check the output is at least 100, so the photo limit below cannot be negative.
  if (output < kGrid || document.placements.empty()) return;
  for (Placement& placement : document.placements) {
    const SourceAsset* asset = assetOf(document, placement);
    if (!asset) continue;
    const std::int64_t limit = asset->kind == SourceAssetKind::photo
                                   ? output - kCoverMarginMs
                                   : maximumCoverMs(asset->durationMs, placement.startTimeMs, output);
    const std::int64_t cover = std::max(truncateToGrid(placement.coverTimeMs), std::int64_t{0});
    placement.coverTimeMs = std::min(cover, limit);
  }
}

bool initializeDefaultStartTimes(ProjectDocument& document) {
  bool changed = false;
  for (Placement& placement : document.placements) {
    if (placement.segmentStartInitialized) continue;
    const SourceAsset* asset = assetOf(document, placement);
    if (!asset) continue;
    // A photo keeps its start, yet it is still marked below so that later calls pass over it.
    if (asset->kind != SourceAssetKind::photo) {
      placement.startTimeMs = defaultStartTimeMs(asset->durationMs, document.outputDurationMs);
    }
    placement.segmentStartInitialized = true;
    changed = true;
  }
  if (changed) normalizeCovers(document);
  return changed;
}

void adjust(ProjectDocument& document, std::string_view slotID, SegmentEdge edge, double valueMs,
            DurationRange bounds) {
  // A NaN would come through `clampDouble` unchanged, since its comparisons with NaN are false.
  if (!std::isfinite(valueMs)) return;
  auto it = std::find_if(document.placements.begin(), document.placements.end(),
                         [&](const Placement& p) { return p.slotID == slotID; });
  if (it == document.placements.end()) return;
  Placement& placement = *it;
  const SourceAsset* asset = assetOf(document, placement);
  if (!asset || asset->kind == SourceAssetKind::photo || asset->durationMs < 1) return;

  const std::int64_t start = placement.startTimeMs;
  const std::int64_t duration = document.outputDurationMs;
  const std::int64_t end = checked::add(start, duration);
  const std::int64_t latestStart = maximumStartMs(asset->durationMs);
  const auto lower = bounds.lower;
  const auto upper = bounds.upper;
  const auto f = [](std::int64_t v) { return static_cast<double>(v); };

  switch (edge) {
    case SegmentEdge::trailing: {
      // The sums are taken as doubles because `upper + start` could overflow as integers.
      const double dropped = clampDouble(valueMs, 0, f(upper) + f(start));
      document.outputDurationMs = clampInt(roundToGrid(dropped - f(start)), lower, upper);
      break;
    }
    case SegmentEdge::move: {
      const double dropped = clampDouble(valueMs, 0, f(upper) + f(latestStart));
      placement.startTimeMs = std::min(roundToGrid(dropped), latestStart);
      break;
    }
    case SegmentEdge::leading: {
      // The end stays put: the start may neither pass the latest start nor go below 0.
      const std::int64_t shortest = std::max(lower, ceilToGrid(checked::sub(end, latestStart)));
      // The end rounded down is the longest duration that does not push the start below 0.
      const std::int64_t longest = std::min(truncateToGrid(end), upper);
      // Nothing has been written yet, so this return leaves the times and the mark as they were.
      // An end of 2000 with a lower bound of 3000 takes it.
      if (longest < shortest) return;
      const double dropped = clampDouble(valueMs, 0, f(upper) + f(end));
      const std::int64_t newDuration = clampInt(roundToGrid(f(end) - dropped), shortest, longest);
      const std::int64_t newStart = checked::sub(end, newDuration);
      // The cover keeps its moment in the source.
      const std::int64_t coverMoment = checked::add(start, placement.coverTimeMs);
      placement.startTimeMs = newStart;
      document.outputDurationMs = newDuration;
      placement.coverTimeMs = std::max(checked::sub(coverMoment, newStart), std::int64_t{0});
      break;
    }
  }
  // The mark stops `initializeDefaultStartTimes` from replacing the edited start. Covers are
  // normalised in all placements, not just this one, because they share the output duration.
  placement.segmentStartInitialized = true;
  normalizeCovers(document);
}

}  // namespace tessel::core::ProjectTimeline
