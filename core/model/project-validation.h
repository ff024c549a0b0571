// The project rules: what a ProjectDocument must satisfy before anything is rendered from it.
//
// `validate` reads the document and either returns or throws the first broken rule as a
// TesselCoreError whose text is shown to the user; the document is never changed. The
// media service validates with its own duration bounds (1000...15000); the core engine
// passes none, which selects 100 up to the timeline's upper bound (3900). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/model/timeline.h"

namespace tessel::core {

class ProjectDocument;

namespace ProjectValidation {

// The standard Live duration.
inline constexpr std::int64_t outputDurationMs = 3000;
// The shortest usable video source.
inline constexpr std::int64_t minimumSourceDurationMs = 1000;

// Throws the TesselCoreError of the first broken rule, in this order: duration within the
// bounds and on the 100 ms grid; schema version; placement count of the template; no slot
// used twice; then per placement, in order: its asset and slot exist, and the asset is
// usable (a video of at least 1 s, a photo with a size, a complete Live Photo).
void validate(const ProjectDocument& document, std::optional<DurationRange> durationBounds = std::nullopt);

// How much of the output a source fills from its start time (a negative start counts as 0).
std::int64_t contentDurationMs(std::int64_t sourceDurationMs, std::int64_t startTimeMs,
                               std::int64_t outputDurationMs);
// How much of the output remains after the source ends (a renderer holds the last frame).
std::int64_t paddingDurationMs(std::int64_t sourceDurationMs, std::int64_t startTimeMs,
                               std::int64_t outputDurationMs);

}  // namespace ProjectValidation
}  // namespace tessel::core
