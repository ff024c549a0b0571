// The full check of a finished lock-screen wallpaper pair: the Live Photo pair rules for a
// one-second movie, the fixed container byte for byte, the landscape HEIC cover turned by
// orientation 6, and the movie's one HEVC track with the quarter-turn transform.
//
// Fails with the first failing check's error; a wallpaper fault that has no error of its own
// is TesselCoreError::renderFailed with the container text. Only reads the files.
#pragma once

#include <memory>

#include "core/engine/wallpaper-profile.h"
#include "core/model/live-photo-pair.h"
#include "core/model/render-cancellation.h"
#include "core/model/render-request.h"

namespace tessel::core {

void validateWallpaper(const LivePhotoPair& pair, const WallpaperOutputGeometry& geometry,
                       const std::shared_ptr<RenderCancellation>& cancellation);

// The check that fits the request's purpose: a wallpaper against its project's canvas (the
// request's own canvas size is not consulted), a Live Photo against the project's length.
void validateForRequest(const LivePhotoPair& pair, const RenderRequest& request);

}  // namespace tessel::core
