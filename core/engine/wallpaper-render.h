// The lock-screen wallpaper road of a render: clips retimed into one second of 60 frames
// along the project's motion curve, encoded landscape as HEVC, rebuilt into the fixed
// wallpaper container "paired.mov", a landscape HEIC cover "cover.heic" taken from the
// finished movie's cover frame, and the pair checked before it is handed out.
//
// Failures are TesselCoreError (the wallpaper texts, invalidLivePhoto, the container's
// refusal), the token's error when stopped, or the platform's errors. The intermediate movie
// and the pair are written under hidden names; only a checked pair is renamed onto
// "paired.mov" and "cover.heic", so a failed or stopped render leaves an earlier run's files
// as they were and none of its own. Runs on the calling thread, with the frames composed on a
// thread of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "core/engine/color-compositor.h"
#include "core/engine/media-progress.h"
#include "core/engine/wallpaper-profile.h"
#include "core/model/live-photo-pair.h"
#include "core/model/render-cancellation.h"
#include "platform/av/media-time.h"
#include "platform/image/image.h"

namespace tessel::core::TesselMediaEngine {

// Lays a clip's two-second edit window, starting `offsetTicks` (1/600 s) after the start of
// `sourceRange` (negative: before it), into `into` and squeezes it into one second of 60
// frames along `curve`: output frame k shows the window at the curve's source tick of frame
// k. Before the source begins the window holds its first 1/30 s stretched, after it ends its
// last 1/30 s stretched. `sourceRange` must have a positive duration.
void insertWallpaperMotion(ClipSource& into, const av::TimeRange& sourceRange, std::int64_t offsetTicks,
                           WallpaperMotionCurve curve);

// The composed frames in output order, each of the display size (BGRA): null when there are
// no more. Called on a thread of the render's own, one call at a time; a frame is used up
// before the next call.
using WallpaperFrameSource = std::function<const image::Bitmap*()>;

LivePhotoPair renderWallpaper(const WallpaperFrameSource& frames, const std::filesystem::path& outputDirectory,
                              const std::string& identifier, const WallpaperOutputGeometry& geometry,
                              const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task,
                              MonotonicMediaProgress& progress);

// The cover: the finished movie's stored (landscape) frame at the cover tick, written as HEIC
// of the encoded size with orientation 6 and the identifier under maker-note key 17.
void writeWallpaperCover(const std::filesystem::path& videoURL, const std::filesystem::path& photoURL,
                         const std::string& identifier, const WallpaperOutputGeometry& geometry,
                         const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task = {});

}  // namespace tessel::core::TesselMediaEngine
