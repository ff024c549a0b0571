/*
 * Works out where a picture lands in its slot and copies or blends its pixels there. placeInSlot
 * does the geometry once per slot; visiblePart and the drawing loop then both map canvas pixels
 * back to picture pixels through pictureColumn and pictureRow, so the part a clip decodes is the
 * part that is drawn. Mapping runs from canvas to picture, which leaves no holes when a picture is
 * enlarged or turned. One template loop serves 8-bit and 16-bit samples, with Copy or Over
 * deciding how a pixel is put down.
 */
#include "core/engine/compositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/engine/deep-canvas.h"
#include "core/model/canvas-geometry.h"
#include "platform/av/pixels.h"

namespace tessel::core {
namespace {

// Negative angles wrap around first: -90 becomes 270, which is three quarter turns.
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

// At least 1, so a very thin picture still has a pixel to decode.
int roundedSide(double v) { return std::max(1, int(std::lround(v))); }

}  // namespace

SlotPlacement placeInSlot(Size source, const Rect& target, const CropPosition& crop, std::int64_t rotation,
                          int canvasWidth, int canvasHeight) {
  SlotPlacement p;
  p.quarterTurns = quarterTurnsOf(rotation);
  const bool sideways = p.quarterTurns % 2 == 1;
  // The crop is applied to the picture as seen after rotation, so a sideways turn swaps the sides
  // before clamping and fitting.
  const Size turned = sideways ? Size{source.height, source.width} : source;
  const CropPosition c = CropGeometry::clamped(crop, turned, target.size());
  const Size drawn = CropGeometry::drawnSize(turned, target.size(), c.scale);
  // Puts the crop centre on the slot's centre. With a slot from 0 to 100, a drawn width of 200 and
  // a centre of 0.5, the picture starts at 50 - 100 = -50.
  p.drawnX = target.midX() - c.normalizedCenterX * drawn.width;
  p.drawnY = target.midY() - c.normalizedCenterY * drawn.height;
  // Swapped back, since decoding happens before the rotation.
  const double w = sideways ? drawn.height : drawn.width, h = sideways ? drawn.width : drawn.height;
  p.scaledWidth = roundedSide(w);
  p.scaledHeight = roundedSide(h);
  const double side = av::kMaxPictureSide, pixels = double(av::kMaxPicturePixels);
  // One factor for both sides keeps the shape; it is the tightest of the width, height and
  // pixel-count limits. The 1.0 floors keep the divisions away from zero.
  const double shrink = std::min({side / std::max(w, 1.0), side / std::max(h, 1.0),
                                  std::sqrt(pixels / std::max(w * h, 1.0))});
  if (shrink < 1) {
    // Rounded down: rounding to nearest can land a few pixels over the decoder's pixel limit.
    p.scaledWidth = std::clamp(int(std::floor(w * shrink)), 1, av::kMaxPictureSide);
    p.scaledHeight = std::clamp(int(std::floor(h * shrink)), 1, av::kMaxPictureSide);
    // If 8000 drawn pixels are decoded as 4000, the unit is 0.5 and each decoded column covers two
    // canvas columns. Sideways, the rotated width is the decoded height.
    p.unitX = double(sideways ? p.scaledHeight : p.scaledWidth) / drawn.width;
    p.unitY = double(sideways ? p.scaledWidth : p.scaledHeight) / drawn.height;
  }
  // Edges are rounded, not widths, so two slots meeting at 100.4 both use 100 and leave no gap or
  // overlap. Clamping to the canvas is what keeps the drawing loop inside its buffer.
  p.x0 = std::clamp(int(std::lround(target.minX())), 0, canvasWidth);
  p.x1 = std::clamp(int(std::lround(target.maxX())), 0, canvasWidth);
  p.y0 = std::clamp(int(std::lround(target.minY())), 0, canvasHeight);
  p.y1 = std::clamp(int(std::lround(target.maxY())), 0, canvasHeight);
  return p;
}

namespace {

// The rotated picture's column that canvas pixel column X takes, and its row for canvas row
// Y (both grow with the canvas pixel; the picture's edge pixels extend beyond it).
int pictureColumn(const SlotPlacement& p, int X, int rotatedWidth) {
  // Samples at the pixel's centre: with drawnX at -50 and a unit of 1, canvas column 0 gives 50.5,
  // so picture column 50.
  return std::clamp(int(std::floor((X + 0.5 - p.drawnX) * p.unitX)), 0, rotatedWidth - 1);
}
int pictureRow(const SlotPlacement& p, int Y, int rotatedHeight) {
  return std::clamp(int(std::floor((Y + 0.5 - p.drawnY) * p.unitY)), 0, rotatedHeight - 1);
}

}  // namespace

av::PixelWindow visiblePart(const SlotPlacement& p) {
  const int sw = p.scaledWidth, sh = p.scaledHeight;
  if (p.x1 <= p.x0 || p.y1 <= p.y0 || sw < 1 || sh < 1) return {};
  const bool sideways = p.quarterTurns % 2 == 1;
  const int rw = sideways ? sh : sw, rh = sideways ? sw : sh;  // rotated size
  // x1 and y1 are exclusive, hence the - 1. Because the mapping never decreases, the two end
  // pixels bound everything between them.
  const int u0 = pictureColumn(p, p.x0, rw), u1 = pictureColumn(p, p.x1 - 1, rw);
  const int v0 = pictureRow(p, p.y0, rh), v1 = pictureRow(p, p.y1 - 1, rh);
  switch (p.quarterTurns) {
    // The inverse of the turn in drawPlacedPixels. For a 4 × 2 picture whose rotated rows 0 to 1
    // and columns 0 to 1 show, this gives x = 4 - 1 - 1 = 2 and a 2 × 2 window: the right half.
    case 1: return {sw - 1 - v1, u0, v1 - v0 + 1, u1 - u0 + 1};
    case 2: return {sw - 1 - u1, sh - 1 - v1, u1 - u0 + 1, v1 - v0 + 1};
    case 3: return {v0, sh - 1 - u1, v1 - v0 + 1, u1 - u0 + 1};
    default: return {u0, v0, u1 - u0 + 1, v1 - v0 + 1};
  }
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
  // Blends with rounding to nearest: colour 100 at alpha 128 over 200 gives 100 + (200 × 127 +
  // 127) / 255 = 200. The largest 16-bit product still fits 32 bits. The canvas keeps its own
  // alpha.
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

// Strides count samples, not bytes; for 8-bit pictures the two are the same.
template <class Put, class Sample>
void drawPlacedPixels(Sample* canvas, std::size_t dstStride, const Sample* pixels, int sw, int sh,
                      std::size_t srcStride, const SlotPlacement& p) {
  if (sw < 1 || sh < 1 || p.x1 <= p.x0) return;
  const bool sideways = p.quarterTurns % 2 == 1;
  const int rw = sideways ? sh : sw, rh = sideways ? sw : sh;  // rotated size
  const int n = p.x1 - p.x0;
  // The column mapping is the same for every row, so it is worked out once.
  std::vector<int> columns(std::size_t(n), 0);
  for (int i = 0; i < n; ++i) columns[std::size_t(i)] = pictureColumn(p, p.x0 + i, rw);
  // A picture drawn at its own size and unturned lands in runs of neighbouring pixels: each
  // run is copied whole.
  struct Run {
    int at, column, length;
  };
  std::vector<Run> runs;
  // Blending needs each pixel's alpha, and a turned row is not contiguous left to right in memory,
  // so neither can use runs. Columns 5, 6, 7, 7 become a run of three and a run of one.
  if (p.quarterTurns == 0 && std::is_same_v<Put, Copy<Sample>>) {
    for (int i = 0; i < n;) {
      int j = i + 1;
      while (j < n && columns[std::size_t(j)] == columns[std::size_t(j - 1)] + 1) ++j;
      runs.push_back({i, columns[std::size_t(i)], j - i});
      i = j;
    }
  }
  for (int Y = p.y0; Y < p.y1; ++Y) {
    const int v = pictureRow(p, Y, rh);
    Sample* out = canvas + std::size_t(Y) * dstStride + std::size_t(p.x0) * 4;
    // The slot is at least one pixel wide here, so empty runs mean a turned or blended picture.
    if (!runs.empty()) {
      const Sample* in = pixels + std::size_t(v) * srcStride;
      for (const Run& r : runs) {
        std::memcpy(out + std::size_t(r.at) * 4, in + std::size_t(r.column) * 4, std::size_t(r.length) * 4 * sizeof(Sample));
      }
      continue;
    }
    for (int i = 0; i < n; ++i, out += 4) {
      const int u = columns[std::size_t(i)];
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
  // Starts at the alpha sample, the fourth of each pixel, in both BGRA and RGBA.
  for (std::size_t i = 3; i < pixels.size(); i += 4) {
    if (pixels[i] != opaque) return true;
  }
  return false;
}

}  // namespace

// The placement must have been made for this canvas size and this picture's scaled size: the loop
// does not check canvas bounds again.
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

// Pictures in other formats count as opaque without being scanned.
bool hasTransparency(const image::Bitmap& picture) {
  return picture.format == image::PixelFormat::bgra && anyBelow<std::uint8_t>(picture.pixels, 255);
}

bool hasTransparency(const DeepCanvas& picture) { return anyBelow<std::uint16_t>(picture.rgba, 65535); }

}  // namespace tessel::core
