/*
 * Supplies what the shared compositor needs for 8-bit BGRA frames: a background, stills brought to
 * their drawn size, and clip frames handed over as views. Stills are scaled once with
 * av::scaleBgra, while clips come from the reader already at their drawn size. drawStill makes the
 * same placement for a single picture outside a Compositor.
 */
#include "core/engine/color-compositor.h"

#include "platform/av/pixels.h"

namespace tessel::core {

void drawStill(image::Bitmap& canvas, const image::Bitmap& picture, const Rect& target, const CropPosition& crop,
               std::int64_t rotation) {
  const SlotPlacement p = placeInSlot(Size{double(picture.width), double(picture.height)}, target, crop, rotation,
                                      canvas.width, canvas.height);
  // Chosen from the unscaled picture; an opaque one takes the cheaper plain copy.
  const auto draw = hasTransparency(picture) ? drawPlacedOver : drawPlaced;
  // At equal size the pixels are drawn directly, which saves a buffer and a resampling pass.
  if (p.scaledWidth == picture.width && p.scaledHeight == picture.height) {
    draw(canvas, PictureView::of(picture), p);
    return;
  }
  image::Bitmap scaled = image::Bitmap::make(p.scaledWidth, p.scaledHeight, image::PixelFormat::bgra);
  av::scaleBgra(picture.pixels.data(), picture.width, picture.height, int(picture.stride()), scaled.pixels.data(),
                scaled.width, scaled.height, int(scaled.stride()));
  draw(canvas, PictureView::of(scaled), p);
}

image::Bitmap backgroundCanvas(int width, int height) {
  image::Bitmap canvas = image::Bitmap::make(width, height, image::PixelFormat::bgra);
  for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) {
    canvas.pixels[i] = canvas.pixels[i + 1] = canvas.pixels[i + 2] = kBackgroundGrey;
    canvas.pixels[i + 3] = 255;
  }
  return canvas;
}

// A clip's frames in output order, decoded at the size they are drawn at.
struct SdrRoad::Clip {
  Playhead<av::FrameReader, av::VideoFrame> frames;

  void open(const SdrRoad& road, const av::Asset& asset, const av::Track& track, av::TimeRange range,
            av::FrameReaderOptions options) {
    // The road decides the colour space, overriding whatever the passed options held; the by-value
    // copy leaves the caller's options alone.
    options.displayP3 = road.displayP3;
    frames.open(asset, track, range, options);
  }
  // The returned view points into frames.current, so it holds only until the next call moves the
  // playhead on.
  PictureView at(av::MediaTime wanted) {
    frames.advance(wanted);
    const av::VideoFrame& f = frames.current;
    return {f.pixels.data(), f.width, f.height, std::size_t(f.stride)};
  }
};

image::Bitmap SdrRoad::background(int width, int height) const {
  image::Bitmap canvas = backgroundCanvas(width, height);
  // The Display P3 road (the lock-screen wallpaper) lies on black.
  if (displayP3) {
    for (std::size_t i = 0; i < canvas.pixels.size(); i += 4) canvas.pixels[i] = canvas.pixels[i + 1] = canvas.pixels[i + 2] = 0;
  }
  return canvas;
}

Size SdrRoad::stillSize(const ColorVideoSlot& slot) const {
  if (!slot.image) throw TesselCoreError::renderFailed(coreText::composeFrameMissing);  // an HLG still: not on this road
  return Size{double(slot.image->width), double(slot.image->height)};
}

image::Bitmap SdrRoad::scaledStill(const ColorVideoSlot& slot, int width, int height) const {
  // Not checked for null here: the Compositor constructor calls stillSize() first, which throws
  // when the slot has no image.
  const image::Bitmap& still = *slot.image;
  image::Bitmap scaled = image::Bitmap::make(width, height, image::PixelFormat::bgra);
  av::scaleBgra(still.pixels.data(), still.width, still.height, int(still.stride()), scaled.pixels.data(),
                scaled.width, scaled.height, int(scaled.stride()));
  return scaled;
}

// The one instantiation behind the header's extern template. It has to follow the definition of
// Clip, because destroying the compositor's clips needs the complete type.
template class Compositor<SdrRoad>;

}  // namespace tessel::core
