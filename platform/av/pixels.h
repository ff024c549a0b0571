// Picture conversions for renderers that compose their own frames: scaling 32-bit BGRA
// pictures and turning a BGRA canvas into the 4:2:0 picture the movie writer encodes.
//
// Both run on FFmpeg's scaler with its accurate rounding; BGRA alpha is ignored on the way
// into 4:2:0. Failures throw MediaError (invalidArgument for sizes the scaler refuses).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/av/composition.h"

namespace tessel::av {

// Scales `src` (sw × sh, `srcStride` bytes a row) into `dst` (dw × dh) with a bicubic filter.
void scaleBgra(const uint8_t* src, int sw, int sh, int srcStride, uint8_t* dst, int dw, int dh, int dstStride);

// Turns a BGRA picture (sw × sh) a quarter counter-clockwise into `dst` (sh wide, sw high):
// dst(x, y) = src(sw − 1 − y, x), so the source's top row becomes the left column.
void turnBgraCounterClockwise(const uint8_t* src, int sw, int sh, int srcStride, uint8_t* dst, int dstStride);

// The same for 16-bit RGBA pictures (strides in bytes).
void scaleRgba64(const uint16_t* src, int sw, int sh, int srcStride, uint16_t* dst, int dw, int dh, int dstStride);

// BGRA (treated as BT.709 R'G'B') → 8-bit 4:2:0 standard range with the BT.709 matrix (or
// the BT.601 one), for one picture size; keeps its scaler between frames. One converter per
// thread.
enum class YuvMatrix { bt709, bt601 };
class BgraToPicture {
 public:
  BgraToPicture(int width, int height, YuvMatrix matrix = YuvMatrix::bt709);
  ~BgraToPicture();
  BgraToPicture(const BgraToPicture&) = delete;
  BgraToPicture& operator=(const BgraToPicture&) = delete;
  void convert(const uint8_t* bgra, int stride, Picture& picture);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An owned 10-bit 4:2:0 picture (planes Y, Cb, Cr; samples in the low 10 bits).
struct Picture16 {
  int width = 0;
  int height = 0;
  std::vector<uint16_t> planes[3];
  int stride[3] = {0, 0, 0};  // in samples

  Picture16() = default;
  Picture16(int w, int h);
};

// 16-bit RGBA R'G'B' (alpha ignored) → 10-bit 4:2:0 with the BT.2020 non-constant matrix,
// standard range: the picture of an HLG or PQ movie. One converter per thread.
class Rgba64ToPicture16 {
 public:
  Rgba64ToPicture16(int width, int height);
  ~Rgba64ToPicture16();
  Rgba64ToPicture16(const Rgba64ToPicture16&) = delete;
  Rgba64ToPicture16& operator=(const Rgba64ToPicture16&) = delete;
  void convert(const uint16_t* rgba, Picture16& picture);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessel::av
