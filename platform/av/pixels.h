// Picture conversions for renderers that compose their own frames: scaling 32-bit BGRA
// pictures and turning a BGRA canvas into the 4:2:0 picture the movie writer encodes.
//
// Both run on FFmpeg's scaler with its accurate rounding; BGRA alpha is ignored on the way
// into 4:2:0. Failures throw MediaError (invalidArgument for sizes the scaler refuses).
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/av/composition.h"

namespace tessel::av {

// Scales `src` (sw × sh, `srcStride` bytes a row) into `dst` (dw × dh) with a bicubic filter.
void scaleBgra(const uint8_t* src, int sw, int sh, int srcStride, uint8_t* dst, int dw, int dh, int dstStride);

// BGRA (treated as BT.709 R'G'B') → 8-bit 4:2:0 BT.709 standard range, for one picture size;
// keeps its scaler between frames. One converter per thread.
class BgraToPicture {
 public:
  BgraToPicture(int width, int height);
  ~BgraToPicture();
  BgraToPicture(const BgraToPicture&) = delete;
  BgraToPicture& operator=(const BgraToPicture&) = delete;
  void convert(const uint8_t* bgra, int stride, Picture& picture);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessel::av
