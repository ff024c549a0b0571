// The standard-range road of the compositor (compositor.h): frames composed as 8-bit BGRA in
// BT.709 / sRGB, or in Display P3 on black for the lock-screen wallpaper.
#pragma once

#include <cstdint>
#include <memory>

#include "core/engine/compositor.h"

namespace tessel::core {

// Canvas background: the 0.05 grey of the colour pipeline, as an 8-bit sRGB value.
inline constexpr std::uint8_t kBackgroundGrey = 13;

// Scales and draws a still picture of any size into its slot, over the canvas where it has
// transparency.
void drawStill(image::Bitmap& canvas, const image::Bitmap& picture, const Rect& target, const CropPosition& crop,
               std::int64_t rotation);

image::Bitmap backgroundCanvas(int width, int height);

struct SdrRoad {
  using Canvas = image::Bitmap;
  struct Clip;  // a clip's frames through the standard-range reader

  // With `displayP3` (the lock-screen wallpaper) frames are composed in Display P3 on black:
  // clips are decoded into Display P3 (HDR ones tone-mapped), and still slots must come so.
  bool displayP3 = false;

  Canvas background(int width, int height) const;
  Size stillSize(const ColorVideoSlot& slot) const;
  Canvas scaledStill(const ColorVideoSlot& slot, int width, int height) const;
  static PictureView view(const Canvas& picture) { return PictureView::of(picture); }
  static void draw(Canvas& canvas, PictureView picture, const SlotPlacement& placement) {
    drawPlaced(canvas, picture, placement);
  }
  static void drawOver(Canvas& canvas, PictureView picture, const SlotPlacement& placement) {
    drawPlacedOver(canvas, picture, placement);
  }
  static void overlay(const WatermarkImage& watermark, Canvas& canvas) {
    compositeOver(watermark, canvas.pixels.data(), int(canvas.stride()));
  }
};

extern template class Compositor<SdrRoad>;
using ColorCompositor = Compositor<SdrRoad>;

}  // namespace tessel::core
