// Inside the movie layer: decoded pictures whose colour is not standard-range BT.709 (HDR
// HLG/PQ, BT.2020 or Display P3) on their way into 8-bit BT.709 pictures, through the
// colour module. Pictures that need nothing never come here, so the standard path stays
// what it was, bit for bit.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/av/ffmpeg-support.h"
#include "platform/av/frame-reader.h"
#include "platform/colour/colour.h"

namespace tessel::av::detail {

// What a decoded picture says about its colour (with the mastering or content peak of PQ).
colour::Description describe(const AVFrame& frame);
// The swscale coefficient set for a picture's matrix (the guess by size when it says none).
int pictureSwsColorspace(const AVFrame& frame);
bool pictureFullRange(const AVFrame& frame);

// One per reader thread: keeps its scaler and buffers between pictures.
class ColourConverter {
 public:
  ColourConverter();
  ~ColourConverter();
  ColourConverter(ColourConverter&&) noexcept;
  ColourConverter& operator=(ColourConverter&&) noexcept;

  // The output's primaries and the threads one picture's conversion may use; set before the
  // first picture.
  colour::Gamut gamut = colour::Gamut::bt709;
  int threads = 1;
  // The transform this picture needs, or null when it goes the standard way.
  const colour::Transform* transformFor(const AVFrame& frame);
  // Scales the picture to width × height and converts the part `window` covers into BGRA
  // rows of `dstStride` bytes; transformFor(frame) must have returned a transform.
  void toBgra(const AVFrame& frame, int width, int height, std::uint8_t* dst, int dstStride, PixelWindow window);

 private:
  class Bands;  // the threads that share the table lookup

  std::shared_ptr<const colour::Transform> transform_;
  int key_[3] = {-1, -1, -1};
  std::unique_ptr<Bands> bands_;
  SwsPtr sws_;
  int swsKey_[5] = {0, 0, -1, 0, 0};  // source width, height, format; output width, height
  FramePtr rgb_;                      // the scaled picture: 16-bit G', B', R' planes
  FramePtr cropped_;                  // the decoded picture's columns that are scaled
};

}  // namespace tessel::av::detail
