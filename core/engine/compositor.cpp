#include "core/engine/compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/engine/deep-canvas.h"
#include "core/model/canvas-geometry.h"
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

namespace {

// Puts one picture pixel onto a canvas pixel: copied, or laid over it by its alpha (colour
// premultiplied), for 8-bit BGRA or 16-bit RGBA samples.
template <class Sample>
struct Copy {
  static void put(Sample* out, const Sample* in) { std::memcpy(out, in, 4 * sizeof(Sample)); }
};
template <class Sample>
struct Over {
  static constexpr unsigned kOpaque = std::numeric_limits<Sample>::max();
  static void put(Sample* out, const Sample* in) {
    const unsigned a = in[3];
    if (a == kOpaque) {
      std::memcpy(out, in, 4 * sizeof(Sample));
      return;
    }
    if (a == 0) return;
    for (int c = 0; c < 3; ++c) {
      // Scaling can overshoot a premultiplied colour past its alpha: the sum is clamped.
      const unsigned v = in[c] + (out[c] * (kOpaque - a) + kOpaque / 2) / kOpaque;
      out[c] = Sample(std::min(v, kOpaque));
    }
  }
};

template <class Put, class Sample>
void drawPlacedPixels(Sample* canvas, std::size_t dstStride, const Sample* pixels, int sw, int sh,
                      std::size_t srcStride, const SlotPlacement& p) {
  if (sw < 1 || sh < 1) return;
  const bool sideways = p.quarterTurns % 2 == 1;
  const int rw = sideways ? sh : sw, rh = sideways ? sw : sh;  // rotated size
  for (int Y = p.y0; Y < p.y1; ++Y) {
    const int v = std::clamp(int(std::floor((Y + 0.5 - p.drawnY) * p.unitY)), 0, rh - 1);
    Sample* out = canvas + std::size_t(Y) * dstStride + std::size_t(p.x0) * 4;
    for (int X = p.x0; X < p.x1; ++X, out += 4) {
      const int u = std::clamp(int(std::floor((X + 0.5 - p.drawnX) * p.unitX)), 0, rw - 1);
      int sx = u, sy = v;
      switch (p.quarterTurns) {
        case 1: sx = sw - 1 - v; sy = u; break;           // a quarter turn counter-clockwise
        case 2: sx = sw - 1 - u; sy = sh - 1 - v; break;
        case 3: sx = v; sy = sh - 1 - u; break;           // three quarters
        default: break;
      }
      Put::put(out, pixels + std::size_t(sy) * srcStride + std::size_t(sx) * 4);
    }
  }
}

template <class Sample>
bool anyBelow(const std::vector<Sample>& pixels, Sample opaque) {
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    if (pixels[i] != opaque) return true;
  }
  return false;
}

}  // namespace

void drawPlaced(image::Bitmap& canvas, PictureView picture, const SlotPlacement& p) {
  drawPlacedPixels<Copy<std::uint8_t>>(canvas.pixels.data(), canvas.stride(), picture.pixels, picture.width,
                                       picture.height, picture.stride, p);
}

void drawPlacedOver(image::Bitmap& canvas, PictureView picture, const SlotPlacement& p) {
  drawPlacedPixels<Over<std::uint8_t>>(canvas.pixels.data(), canvas.stride(), picture.pixels, picture.width,
                                       picture.height, picture.stride, p);
}

void drawPlacedDeep(std::uint16_t* canvas, int canvasWidth, const std::uint16_t* picture, int width, int height,
                    const SlotPlacement& p) {
  drawPlacedPixels<Copy<std::uint16_t>>(canvas, std::size_t(canvasWidth) * 4, picture, width, height,
                                        std::size_t(width) * 4, p);
}

void drawPlacedDeepOver(std::uint16_t* canvas, int canvasWidth, const std::uint16_t* picture, int width, int height,
                        const SlotPlacement& p) {
  drawPlacedPixels<Over<std::uint16_t>>(canvas, std::size_t(canvasWidth) * 4, picture, width, height,
                                        std::size_t(width) * 4, p);
}

bool hasTransparency(const image::Bitmap& picture) {
  return picture.format == image::PixelFormat::bgra && anyBelow<std::uint8_t>(picture.pixels, 255);
}

bool hasTransparency(const DeepCanvas& picture) { return anyBelow<std::uint16_t>(picture.rgba, 65535); }

}  // namespace tessel::core
