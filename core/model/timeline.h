// Timeline rules: how a project's output duration, each placement's segment start and
// each placement's cover time stay consistent.
//
// All times are integer milliseconds on a 100 ms grid. A source's last 34 ms are never
// used as a segment start or cover, and a cover lies at least 100 ms before the end of
// the output. `normalizeCovers` runs whenever a document is made or read; `adjust` and
// `initializeDefaultStartTimes` are the editing operations of a timeline control and
// finish with it. The asset of a placement is always the first asset whose `id` equals
// its `sourceAssetID`.
//
// Pure functions of their arguments (the in-place ones change only the document given);
// any thread. Every input is accepted: extreme numbers saturate instead of overflowing.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessel::core {

class ProjectDocument;

// A closed range of milliseconds, lower...upper. Nothing requires lower <= upper: a rule
// given an empty range answers as its steps say (clamping lands on the upper end).
struct DurationRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  friend bool operator==(const DurationRange&, const DurationRange&) = default;
};

enum class SegmentEdge { leading, trailing, move };

namespace ProjectTimeline {

inline constexpr std::int64_t minimumDurationMs = 1000;
inline constexpr std::int64_t maximumDurationMs = 3900;
inline constexpr DurationRange exportDurationBounds{minimumDurationMs, maximumDurationMs};

// Latest allowed segment start in a source: max(d − 34, 0) on the grid.
std::int64_t maximumStartMs(std::int64_t sourceDurationMs);
// The start that centres the output in the source.
std::int64_t defaultStartTimeMs(std::int64_t sourceDurationMs, std::int64_t outputDurationMs);
// Latest allowed cover time, counted from the segment start.
std::int64_t maximumCoverMs(std::int64_t sourceDurationMs, std::int64_t startTimeMs, std::int64_t outputDurationMs);
// 3000 when the range allows it, else the nearer end.
std::int64_t defaultDurationMs(DurationRange range);
// Within the range and on the grid.
bool canExport(std::int64_t durationMs, DurationRange bounds);
// The output durations the document's shortest placed motion source allows.
DurationRange durationBounds(const ProjectDocument& document);

// Brings every placement's cover onto the grid, not below 0 and not past its latest cover.
void normalizeCovers(ProjectDocument& document);
// Gives every placement whose start is not yet set its default start. True when it changed anything.
bool initializeDefaultStartTimes(ProjectDocument& document);
// Moves one edge of the segment in slot `slotID` to `valueMs` (a position in the source,
// milliseconds) the way a timeline control drags it, within `bounds`.
void adjust(ProjectDocument& document, std::string_view slotID, SegmentEdge edge, double valueMs, DurationRange bounds);

}  // namespace ProjectTimeline
}  // namespace tessel::core
