// The lock-screen wallpaper's fixed shape: one second of 60 frames on a 600-tick clock, cut
// from a two-second source window through a motion curve, stored landscape and shown
// portrait through a quarter-turn track transform, the cover at tick 290.
//
// Constants and pure functions; the shared tick lists are built once, thread-safely.
#pragma once

#include <cstdint>
#include <vector>

#include "core/model/canvas-settings.h"
#include "core/model/project-document.h"

namespace tessel::core {

struct WallpaperRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const WallpaperRect&, const WallpaperRect&) = default;
};

// a b c d tx ty, mapping (x, y) to (a·x + c·y + tx, b·x + d·y + ty).
struct WallpaperTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  friend bool operator==(const WallpaperTransform&, const WallpaperTransform&) = default;
};

namespace wallpaper {

inline constexpr std::int32_t timescale = 600;
inline constexpr std::int64_t editDurationMs = 2000;
inline constexpr std::int64_t outputDurationMs = 1000;
inline constexpr float playbackRate = 2.0f;
inline constexpr std::int32_t frameRate = 60;
inline constexpr std::int64_t frameDurationTicks = 10;
inline constexpr std::int64_t durationTicks = 600;
inline constexpr std::int64_t coverTick = 290;
inline constexpr std::int64_t frameCount = 60;
inline constexpr CanvasSize videoSize{1920, 1440};
inline constexpr CanvasSize coverSize{5712, 4284};
inline constexpr double displayWidth = 1440.0, displayHeight = 1920.0;
inline constexpr WallpaperRect visibleRect{0, 0, 1440.0, 1920.0};
inline constexpr WallpaperTransform rotation{0, 1, -1, 0, 1440.0, 0};

// 0, 10, …, 590.
const std::vector<std::int64_t>& frameTicks();
// The gap from each frame tick to the next (the last to durationTicks): sixty 10s.
const std::vector<std::int64_t>& frameDurations();

// The largest rectangle of the size's aspect ratio centred in visibleRect; empty for a
// size that is not positive.
WallpaperRect contentRect(double width, double height);
// True when some placement shows a video or a Live Photo.
bool hasMotion(const ProjectDocument& document);
// The source tick where the two-second window starts so that the cover frame shows the
// chosen moment; may be negative.
std::int64_t sourceOffsetTicks(std::int64_t startTimeMs, std::int64_t coverTimeMs, std::int64_t durationMs,
                               WallpaperMotionCurve curve);

// Source progress for output progress (clamped to 0…1; NaN passes through).
double progress(WallpaperMotionCurve curve, double x);
// The source tick, from the window's start, that an output tick shows.
std::int64_t sourceTicks(WallpaperMotionCurve curve, std::int64_t outputTicks, std::int64_t editTicks);

}  // namespace wallpaper

// The display size of a wallpaper and what follows from it.
struct WallpaperOutputGeometry {
  CanvasSize display;

  explicit WallpaperOutputGeometry(CanvasSize canvas) : display(canvas) {}

  // The stored frame: the display turned a quarter (display height wide).
  CanvasSize encoded() const { return CanvasSize(display.height(), display.width()); }
  double displayWidth() const { return double(display.width()); }
  double displayHeight() const { return double(display.height()); }
  WallpaperTransform rotation() const { return WallpaperTransform{0, 1, -1, 0, double(display.width()), 0}; }

  friend bool operator==(const WallpaperOutputGeometry& a, const WallpaperOutputGeometry& b) {
    return a.display == b.display;
  }
};

}  // namespace tessel::core
