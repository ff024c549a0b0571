// The collage movie of a Live Photo: every clip plays in its template slot from its start,
// cropped and zoomed as placed, the sound of the clips with audio on is mixed into one stereo
// track, and the movie carries the content identifier and a still-image-time marker at the
// cover time. Exactly as long as the Live duration, at the canvas size and frame rate.
//
// `render` builds the composition (clips last to first, each checked for a cancel of the
// project's id first), then encodes it frame by frame, checking for a cancel and reporting
// progress after every frame (fractions 0.258 … 0.618 of the whole generation, then 0.65).
// Its own failures are ServiceErrors; failures of the media layer come out as
// MediaFrameworkError (RENDER_FAILED at the request boundary). A cancelled or failed render
// may leave a partial file at the output path for the caller to remove.
// Runs on the calling thread; the clips decode on threads of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/av/geometry.h"
#include "service/generation/template-layout.h"
#include "service/runtime/handler.h"
#include "service/runtime/render-project.h"

namespace kestrel {
class CoverStills;
}

namespace kestrel::VideoRenderer {

using FractionCallback = std::function<void(double)>;

// With `stills`, every clip without a cover photo of its own hands its picture at its cover
// moment there as the render decodes it.
void render(const RenderProject& project, const std::filesystem::path& outputURL,
            const std::string& contentIdentifier, const RequestContext& context,
            const FractionCallback& progress, CoverStills* stills = nullptr);

// Average H.264 bit rate: 12 Mbit/s at 1920 × 1080, scaled by pixel count, 4 to 48 Mbit/s.
int64_t adaptiveBitRate(int64_t width, int64_t height);

// The progress fraction of a frame presented at `seconds` in a movie of `durationMs`.
double frameProgress(double seconds, int64_t durationMs);

// Where a clip's picture goes: the transform from its natural picture to the canvas, and the
// crop window in natural picture pixels (none for the "single" template).
struct ClipPlacement {
  tessel::av::AffineTransform transform;
  std::optional<tessel::av::Rect> crop;
};
ClipPlacement placeClip(const tessel::av::Rect& slot, tessel::av::Size natural,
                        const tessel::av::AffineTransform& preferred, const RenderProject::Crop& crop,
                        bool cropToSlot, double canvasWidth, double canvasHeight);

}  // namespace kestrel::VideoRenderer
