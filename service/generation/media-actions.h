// The handlers of the media actions the page reads clips through: inspect, preparePreview,
// scanFolder, fileCreationTime and revealInFinder. Each takes its decoded envelope and
// returns its typed result or throws; the runtime writes the one answer line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service/runtime/envelopes.h"
#include "service/runtime/handler.h"
#include "service/runtime/media-records.h"

namespace kestrel {

// Shortest clip the inspect action accepts.
inline constexpr std::int64_t kInspectMinimumDurationMs = 2500;

VideoInfo inspectAction(const PathEnvelope& envelope, RequestContext& context);
// A clip that needs a copy is answered when its copy, queued as background heavy work, is made.
Deferred<PreviewInfo> preparePreviewAction(const PathEnvelope& envelope, RequestContext& context);
std::vector<std::string> scanFolderAction(const PathEnvelope& envelope, RequestContext& context);
std::optional<double> fileCreationTimeAction(const PathEnvelope& envelope, RequestContext& context);
NullResult revealInFinderAction(const PathEnvelope& envelope, RequestContext& context);

}  // namespace kestrel
