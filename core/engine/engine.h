// The core library's renderer: a project into a Live Photo pair (paired movie "paired.mov"
// and cover "cover.jpg" / "cover.heic" with one content identifier), run under a watchdog.
// A request for a lock-screen wallpaper takes the wallpaper road (wallpaper-render.h) after
// the same planning.
//
// `render` validates and plans the project, composes every frame through the colour
// compositor, encodes the movie with its Live Photo metadata, writes the cover and checks the
// pair. The movie's sides are made even (rounded down, at least 2), as its 4:2:0 pictures
// need; the cover keeps the size asked for. Progress goes to `progress` through a forwarder
// that never lets the fraction fall; each report also counts as activity for the watchdog
// (60 s idle or 300 s in all stop the render as timed out), and so does the heartbeat of the
// steps that report nothing for long (the encoder's flush, the cover) while the process is at
// work in them (work-heartbeat.h). A stopped render (the token, `task`, or the watchdog) fails with the
// stop reason's error rather than whatever the stop broke. The pair is written under hidden
// names and renamed into place only once checked: on failure nothing this render wrote
// remains (not the movie, the cover, the clock movie, nor a folder it made), and an earlier
// run's files are left as they were. A clip whose file ends before the samples its index lists
// (a copy cut short) fails the render naming the file (coreText::videoDecodeIncompletePrefix),
// rather than freezing where the file stops. Failures are TesselCoreError, CancellationError,
// or the platform's errors.
// Runs on the calling thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stop_token>

#include "core/engine/cover-writer.h"
#include "core/engine/media-progress.h"
#include "core/engine/render-watchdog.h"
#include "core/model/live-photo-pair.h"
#include "core/model/render-cancellation.h"
#include "core/model/render-request.h"

namespace tessel::core::TesselMediaEngine {

struct RenderOptions {
  WatchdogLimits watchdog;
};

LivePhotoPair render(const RenderRequest& request, const ResolvedSources& resolvedSources,
                     const std::filesystem::path& outputDirectory,
                     const std::shared_ptr<RenderCancellation>& cancellation, const ProgressSink& progress,
                     std::stop_token task = {}, const RenderOptions& options = {});

// Every URL taken as a video.
LivePhotoPair render(const RenderRequest& request, const std::map<Uuid, std::filesystem::path>& resolvedURLs,
                     const std::filesystem::path& outputDirectory,
                     const std::shared_ptr<RenderCancellation>& cancellation, const ProgressSink& progress,
                     std::stop_token task = {}, const RenderOptions& options = {});

// Cover and movie dynamic range of a project under a policy (sdr opens nothing).
struct DynamicRanges {
  bool cover = false;
  bool video = false;
};
DynamicRanges outputDynamicRanges(const ProjectDocument& project, const ResolvedSources& sources,
                                  RenderDynamicRange policy, const std::shared_ptr<RenderCancellation>& cancellation,
                                  std::stop_token task = {});

}  // namespace tessel::core::TesselMediaEngine
