// The engine's frame compositor: every frame of a render (and the cover) is the canvas
// background with each slot's picture drawn into its rectangle — turned upright, rotated by
// the placement's quarter turns, aspect-filled at the crop's zoom with its centre clamped so
// the slot stays covered — in slot order (later slots on top), then the watermark.
//
// Pictures are 8-bit BGRA in BT.709 / sRGB (Display P3 for the wallpaper). Video slots read their clip through the movie
// layer: the clip plays from its start for its segment, then holds its last frame; frames are
// decoded already scaled to the size they are drawn at. A compositor belongs to one thread;
// compose() must be called with times that do not go back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/watermark.h"
#include "core/model/geometry.h"
#include "core/model/source-asset.h"
#include "platform/av/asset.h"
#include "platform/image/image.h"

namespace tessel::core {

// Canvas background: the 0.05 grey of the colour pipeline, as an 8-bit sRGB value.
inline constexpr std::uint8_t kBackgroundGrey = 13;

struct ClipSource {
  av::Asset asset;
  int trackIndex = 0;
  av::MediaTime sourceStart;   // in the track's time
  av::MediaTime segment;       // how long it plays before holding its last frame
  // A wallpaper clip: entry k is the source time shown on output frame k (at k / 60 s), in
  // place of sourceStart + the output time.
  std::vector<av::MediaTime> retimed;
};

struct DeepCanvas;

struct ColorVideoSlot {
  std::optional<std::size_t> clip;                 // index into the compositor's clips
  std::shared_ptr<const image::Bitmap> image;      // a still (upright BGRA) instead of a clip
  std::shared_ptr<const DeepCanvas> deepImage;     // an HDR road still (HLG), drawn by HdrCompositor
  Rect target;                                     // canvas pixels, origin top left
  CropPosition crop{0.5, 0.5, 1};
  std::int64_t rotation = 0;                       // degrees; quarter turns counter-clockwise
};

// Where a picture of upright size `source` lands in `target` after `rotation`.
// The picture is decoded at its drawn size, unless that exceeds what the movie layer decodes
// (a clip of extreme shape aspect-filled into a slot): then at the largest size within those
// limits, each pixel drawn over several canvas pixels.
struct SlotPlacement {
  int scaledWidth = 0, scaledHeight = 0;  // the picture's size before rotation, as decoded
  int quarterTurns = 0;                   // counter-clockwise, 0...3
  double drawnX = 0, drawnY = 0;          // top left of the rotated, scaled picture
  double unitX = 1, unitY = 1;            // decoded pixels per canvas pixel, after rotation
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;     // the slot's pixels on the canvas
};
SlotPlacement placeInSlot(Size source, const Rect& target, const CropPosition& crop, std::int64_t rotation,
                          int canvasWidth, int canvasHeight);

// A BGRA picture someone else owns.
struct PictureView {
  const std::uint8_t* pixels = nullptr;
  int width = 0, height = 0;
  std::size_t stride = 0;
  static PictureView of(const image::Bitmap& b) { return {b.pixels.data(), b.width, b.height, b.stride()}; }
};

// Draws `picture` (BGRA, at the placement's scaled size) into the canvas.
void drawPlaced(image::Bitmap& canvas, PictureView picture, const SlotPlacement& placement);

// The same for 16-bit RGBA pictures (rows without padding) on a 16-bit RGBA canvas.
void drawPlacedDeep(std::uint16_t* canvas, int canvasWidth, const std::uint16_t* picture, int width, int height,
                    const SlotPlacement& placement);

// Scales and draws a still picture of any size into its slot.
void drawStill(image::Bitmap& canvas, const image::Bitmap& picture, const Rect& target, const CropPosition& crop,
               std::int64_t rotation);

image::Bitmap backgroundCanvas(int width, int height);

class ColorCompositor {
 public:
  // With `displayP3` (the lock-screen wallpaper) frames are composed in Display P3 on black:
  // clips are decoded into Display P3 (HDR ones tone-mapped), and still slots must come so.
  ColorCompositor(int width, int height, std::vector<ColorVideoSlot> slots, std::vector<ClipSource> clips,
                  std::optional<WatermarkImage> watermark, bool displayP3 = false);
  ~ColorCompositor();
  ColorCompositor(const ColorCompositor&) = delete;
  ColorCompositor& operator=(const ColorCompositor&) = delete;

  // The frame shown at `time` on the output timeline. Throws MediaError when a clip fails to
  // decode and renderFailed "合成时缺少视频帧" when a clip has no frame at all.
  const image::Bitmap& compose(av::MediaTime time);

 private:
  struct Clip;
  struct Prepared {
    SlotPlacement placement;
    image::Bitmap still;  // a still slot's picture at its drawn size
  };
  int width_, height_;
  std::vector<Prepared> prepared_;
  std::vector<ColorVideoSlot> slots_;
  std::vector<std::unique_ptr<Clip>> clips_;
  std::optional<WatermarkImage> watermark_;
  image::Bitmap background_;
  image::Bitmap canvas_;
};

}  // namespace tessel::core
