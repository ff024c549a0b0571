// The pure rules of render planning: output size guards, decode budgets, clip windows,
// the still-image time and the bit rate. Shared by the Live Photo road and the wallpaper
// road. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/model/geometry.h"
#include "core/model/render-request.h"
#include "core/model/source-asset.h"

namespace tessel::core::RenderPlanning {

inline constexpr double kLivePhotoMaxPixels = 24'000'000;
inline constexpr double kWallpaperMaxPixels = 24'473'088;
inline constexpr std::int64_t kMinSide = 2;
inline constexpr std::int64_t kMaxSide = 8192;

// Whether a size passes the output limits: sides 2...8192 and at most `maxPixels` pixels.
bool sizeWithinLimits(const CanvasSize& size, double maxPixels);

// Throws renderFailed coreText::coverSizeOverLimit unless the Live Photo's cover and movie sizes
// both pass (the movie size feeds the bit rate and the encoder, so it is guarded too).
void guardLivePhotoSizes(const RenderRequest& request);

// The HEVC encoder takes no picture with a side under 16: an HDR movie that small is refused
// with the size text (coreText::coverSizeOverLimit) before any work, as a movie under the
// general limits is.
inline constexpr std::int64_t kMinHdrMovieSide = 16;
void guardHdrMovieSize(const CanvasSize& movie);

// The longest side, 64...8192, at which a photo is decoded for its slot.
std::int64_t decodePixelBudget(const Rect& target, const CropPosition& crop, std::int64_t sourceWidth,
                               std::int64_t sourceHeight);

// Where a clip plays: from `startMs` for `segmentMs` of its `lengthMs`; the rest of the
// output holds its last frame.
struct ClipWindow {
  std::int64_t startMs = 0;
  std::int64_t segmentMs = 0;
};
// Throws sourceTooShort when nothing of the clip is left to play.
ClipWindow clipWindow(std::int64_t lengthMs, std::int64_t placementStartMs, std::int64_t outputDurationMs);

// The time of a placement's cover frame in its own source: the start the render really
// plays from plus the cover time, kept at least 34 ms before the clip's end.
std::int64_t coverFrameTimeMs(std::int64_t lengthMs, std::int64_t placementStartMs, std::int64_t coverTimeMs,
                              std::int64_t outputDurationMs);

// The still-image time of the movie: the earliest cover time, 0 ... duration − 100.
std::int64_t stillTimeMs(const ProjectDocument& project);

// 12 Mbit/s at 1920 × 1080 scaled by pixel count, 4 ... 48 Mbit/s.
std::int64_t adaptiveBitRate(const CanvasSize& size);

// Frames of a clock (and so of the movie): ceil(durationMs × frameRate / 1000).
std::int64_t clockFrameCount(std::int64_t durationMs, std::int64_t frameRate);

}  // namespace tessel::core::RenderPlanning
