// The collage movie of a Live Photo: every clip plays in its template slot from its start,
// cropped and zoomed as placed, the sound of the clips with audio on is mixed into one stereo
// track, and the movie carries the content identifier and a still-image-time marker at the
// cover time. Exactly as long as the Live duration, at the canvas size and frame rate.
//
// `render` builds the composition (clips last to first, each checked for a stop of the job's
// token first), then encodes it frame by frame, checking for a stop and reporting
// its own progress after every frame (frameProgress: 0.02 … 0.92), then 1 for the finished movie.
// Its own failures are ServiceErrors (a clip whose file ends before the samples its index lists
// is RENDER_FAILED naming the file, never a movie frozen where the file stops); other failures
// of the media layer come out as tessel::av::MediaError (RENDER_FAILED at the request boundary). A cancelled or failed render
// may leave a partial file at the output path for the caller to remove.
// Runs on the calling thread; the clips decode on threads of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/av/geometry.h"
#include "service/generation/media-probe.h"
#include "service/generation/template-layout.h"
#include "service/runtime/handler.h"
#include "service/runtime/render-project.h"

namespace kestrel {
class CoverStills;
}

namespace kestrel::VideoRenderer {

using FractionCallback = std::function<void(double)>;

// With `stills`, every clip without a cover photo of its own hands its picture at its cover
// moment there as the render decodes it. `opened`: the project's clips, in order, as the
// pipeline already opened them (else each is opened here).
void render(const RenderProject& project, const std::filesystem::path& outputURL,
            const std::string& contentIdentifier, std::stop_token stop,
            const FractionCallback& progress, CoverStills* stills = nullptr,
            const std::vector<InspectedClip>* opened = nullptr);

// Average H.264 bit rate: 12 Mbit/s at 1920 × 1080, scaled by pixel count, 4 to 48 Mbit/s.
int64_t adaptiveBitRate(int64_t width, int64_t height);

// The render's own progress (0.02 … 0.92) at a frame presented at `seconds` in a movie of
// `durationMs`: its share of the movie, held off the very ends.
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
