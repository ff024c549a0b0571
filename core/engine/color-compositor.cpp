#include "core/engine/color-compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/model/canvas-geometry.h"
#include "core/model/core-error.h"
#include "platform/av/frame-reader.h"
#include "platform/av/pixels.h"

namespace tessel::core {
namespace {

int quarterTurnsOf(std::int64_t degrees) {
  std::int64_t n = degrees % 360;
  if (n < 0) n += 360;
  switch (n) {
    case 90: return 1;
    case 180: return 2;
    case 270: return 3;
    default: return 0;  // not a quarter turn: drawn unrotated
  }
}

int roundedSide(double v) { return std::max(1, int(std::lround(v))); }

}  // namespace

SlotPlacement placeInSlot(Size source, const Rect& target, const CropPosition& crop, std::int64_t rotation,
                          int canvasWidth, int canvasHeight) {
  SlotPlacement p;
  p.quarterTurns = quarterTurnsOf(rotation);
  const bool sideways = p.quarterTurns % 2 == 1;
  const Size turned = sideways ? Size{source.height, source.width} : source;
  const CropPosition c = CropGeometry::clamped(crop, turned, target.size());
  const Size drawn = CropGeometry::drawnSize(turned, target.size(), c.scale);
  p.drawnX = target.midX() - c.normalizedCenterX * drawn.width;
  p.drawnY = target.midY() - c.normalizedCenterY * drawn.height;
  const double w = sideways ? drawn.height : drawn.width, h = sideways ? drawn.width : drawn.height;
  p.scaledWidth = roundedSide(w);
  p.scaledHeight = roundedSide(h);
  const double side = av::kMaxPictureSide, pixels = double(av::kMaxPicturePixels);
  const double shrink = std::min({side / std::max(w, 1.0), side / std::max(h, 1.0),
                                  std::sqrt(pixels / std::max(w * h, 1.0))});
  if (shrink < 1) {
    // Rounded down: rounding to nearest can land a few pixels over the decoder's pixel limit.
    p.scaledWidth = std::clamp(int(std::floor(w * shrink)), 1, av::kMaxPictureSide);
    p.scaledHeight = std::clamp(int(std::floor(h * shrink)), 1, av::kMaxPictureSide);
    p.unitX = double(sideways ? p.scaledHeight : p.scaledWidth) / drawn.width;
    p.unitY = double(sideways ? p.scaledWidth : p.scaledHeight) / drawn.height;
  }
  p.x0 = std::clamp(int(std::lround(target.minX())), 0, canvasWidth);
  p.x1 = std::clamp(int(std::lround(target.maxX())), 0, canvasWidth);
  p.y0 = std::clamp(int(std::lround(target.minY())), 0, canvasHeight);
  p.y1 = std::clamp(int(std::lround(target.maxY())), 0, canvasHeight);
  return p;
}

template <std::size_t N>
void drawPlacedPixels(std::uint8_t* canvas, std::size_t dstStride, const std::uint8_t* pixels, int sw, int sh,
                      std::size_t srcStride, const SlotPlacement& p) {
  if (sw < 1 || sh < 1) return;
  const bool sideways = p.quarterTurns % 2 == 1;
  const int rw = sideways ? sh : sw, rh = sideways ? sw : sh;  // rotated size
  for (int Y = p.y0; Y < p.y1; ++Y) {
    const int v = std::clamp(int(std::floor((Y + 0.5 - p.drawnY) * p.unitY)), 0, rh - 1);
    std::uint8_t* out = canvas + std::size_t(Y) * dstStride + std::size_t(p.x0) * N;
    for (int X = p.x0; X < p.x1; ++X, out += N) {
      const int u = std::clamp(int(std::floor((X + 0.5 - p.drawnX) * p.unitX)), 0, rw - 1);
      int sx = u, sy = v;
      switch (p.quarterTurns) {
        case 1: sx = sw - 1 - v; sy = u; break;           // a quarter turn counter-clockwise
        case 2: sx = sw - 1 - u; sy = sh - 1 - v; break;
        case 3: sx = v; sy = sh - 1 - u; break;           // three quarters
        default: break;
      }
      std::memcpy(out, pixels + std::size_t(sy) * srcStride + std::size_t(sx) * N, N);
    }
  }
}

void drawPlaced(image::Bitmap& canvas, PictureView picture, const SlotPlacement& p) {
  drawPlacedPixels<4>(canvas.pixels.data(), canvas.stride(), picture.pixels, picture.width, picture.height,
                      picture.stride, p);
}

void drawPlacedDeep(std::uint16_t* canvas, int canvasWidth, const std::uint16_t* picture, int width, int height,
                    const SlotPlacement& p) {
  drawPlacedPixels<8>(reinterpret_cast<std::uint8_t*>(canvas), std::size_t(canvasWidth) * 8,
                      reinterpret_cast<const std::uint8_t*>(picture), width, height, std::size_t(width) * 8, p);
}

void drawStill(image::Bitmap& canvas, const image::Bitmap& picture, const Rect& target, const CropPosition& crop,
               std::int64_t rotation) {
  const SlotPlacement p = placeInSlot(Size{double(picture.width), double(picture.height)}, target, crop, rotation,
                                      canvas.width, canvas.height);
  if (p.scaledWidth == picture.width && p.scaledHeight == picture.height) {
    drawPlaced(canvas, PictureView::of(picture), p);
    return;
  }
  image::Bitmap scaled = image::Bitmap::make(p.scaledWidth, p.scaledHeight, image::PixelFormat::bgra);
  av::scaleBgra(picture.pixels.data(), picture.width, picture.height, int(picture.stride()), scaled.pixels.data(),
                scaled.width, scaled.height, int(scaled.stride()));
  drawPlaced(canvas, PictureView::of(scaled), p);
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
struct ColorCompositor::Clip {
  ClipSource source;
  bool displayP3 = false;
  std::optional<av::FrameReader> reader;
  av::VideoFrame current, next;
  bool hasCurrent = false, hasNext = false;

  void open(int width, int height) {
    const av::Track* track = nullptr;
    for (const av::Track& t : source.asset.tracks()) {
      if (t.index == source.trackIndex) track = &t;
    }
    if (!track) throw TesselCoreError::renderFailed("合成时缺少视频帧");
    av::FrameReaderOptions options;
    options.applyPreferredTransform = true;
    options.outputWidth = width;
    options.outputHeight = height;
    options.displayP3 = displayP3;
    reader.emplace(source.asset, *track, av::TimeRange{source.sourceStart, source.segment}, options);
    hasCurrent = reader->read(current);
    if (hasCurrent) hasNext = reader->read(next);
    if (!hasCurrent) throw TesselCoreError::renderFailed("合成时缺少视频帧");
  }

  // The frame on display at `time` of the output; past the segment the last frame stays.
  PictureView at(av::MediaTime time) {
    av::MediaTime wanted = source.sourceStart + time;
    if (!source.retimed.empty()) {
      const std::int64_t frame = time.value * 60 / time.timescale;
      wanted = source.retimed[std::size_t(std::clamp<std::int64_t>(frame, 0, std::int64_t(source.retimed.size()) - 1))];
    }
    while (hasNext && next.presentationTime <= wanted) {
      std::swap(current, next);
      hasNext = reader->read(next);
    }
    return {current.pixels.data(), current.width, current.height, std::size_t(current.stride)};
  }
};

ColorCompositor::ColorCompositor(int width, int height, std::vector<ColorVideoSlot> slots,
                                 std::vector<ClipSource> clips, std::optional<WatermarkImage> watermark, bool displayP3)
    : width_(width), height_(height), slots_(std::move(slots)), watermark_(std::move(watermark)) {
  background_ = backgroundCanvas(width, height);
  // The Display P3 road (the lock-screen wallpaper) lies on black.
  if (displayP3) {
    for (std::size_t i = 0; i < background_.pixels.size(); i += 4) background_.pixels[i] = background_.pixels[i + 1] = background_.pixels[i + 2] = 0;
  }
  canvas_ = background_;
  for (ClipSource& source : clips) {
    auto clip = std::make_unique<Clip>();
    clip->displayP3 = displayP3;
    clip->source = std::move(source);
    clips_.push_back(std::move(clip));
  }
  // Stills are scaled once; each clip is decoded at the size of the slot that shows it.
  for (const ColorVideoSlot& slot : slots_) {
    Prepared prepared;
    if (slot.image) {
      const image::Bitmap& still = *slot.image;
      prepared.placement = placeInSlot(Size{double(still.width), double(still.height)}, slot.target, slot.crop,
                                       slot.rotation, width, height);
      prepared.still = image::Bitmap::make(prepared.placement.scaledWidth, prepared.placement.scaledHeight,
                                           image::PixelFormat::bgra);
      av::scaleBgra(still.pixels.data(), still.width, still.height, int(still.stride()), prepared.still.pixels.data(),
                    prepared.still.width, prepared.still.height, int(prepared.still.stride()));
    } else {
      if (!slot.clip || *slot.clip >= clips_.size() || clips_[*slot.clip]->reader) {
        throw TesselCoreError::renderFailed("合成时缺少视频帧");
      }
      Clip& clip = *clips_[*slot.clip];
      const av::Track* track = nullptr;
      for (const av::Track& t : clip.source.asset.tracks()) {
        if (t.index == clip.source.trackIndex) track = &t;
      }
      if (!track) throw TesselCoreError::renderFailed("合成时缺少视频帧");
      const av::Size upright = av::displayedSize(track->naturalSize, track->preferredTransform);
      prepared.placement = placeInSlot(Size{upright.width, upright.height}, slot.target, slot.crop, slot.rotation,
                                       width, height);
      clip.open(prepared.placement.scaledWidth, prepared.placement.scaledHeight);
    }
    prepared_.push_back(std::move(prepared));
  }
}

ColorCompositor::~ColorCompositor() = default;

const image::Bitmap& ColorCompositor::compose(av::MediaTime time) {
  std::memcpy(canvas_.pixels.data(), background_.pixels.data(), canvas_.pixels.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Prepared& prepared = prepared_[i];
    if (slots_[i].image) {
      drawPlaced(canvas_, PictureView::of(prepared.still), prepared.placement);
    } else {
      drawPlaced(canvas_, clips_[*slots_[i].clip]->at(time), prepared.placement);
    }
  }
  if (watermark_) compositeOver(*watermark_, canvas_.pixels.data(), int(canvas_.stride()));
  return canvas_;
}

}  // namespace tessel::core
