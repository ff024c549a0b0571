// Decoded pictures of a video track at full depth: 16-bit RGBA of the coded signal, with no
// colour conversion (an HLG movie stays HLG, BT.2020 stays BT.2020), for renderers that keep
// high dynamic range. Otherwise it behaves as FrameReader: a time range, frames turned
// upright by the track's display matrix and scaled to an output size.
// One reader per thread. Failures throw MediaError.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/av/frame-reader.h"

namespace tessel::av {

struct DeepFrame {
  MediaTime presentationTime;
  int width = 0;
  int height = 0;
  std::vector<uint16_t> rgba;  // R, G, B, A per pixel (0...65535), rows without padding
};

class DeepFrameReader {
 public:
  DeepFrameReader(const Asset& asset, const Track& track, TimeRange range = {}, FrameReaderOptions options = {});
  ~DeepFrameReader();
  DeepFrameReader(DeepFrameReader&&) noexcept;
  DeepFrameReader& operator=(DeepFrameReader&&) noexcept;

  // As FrameReader::read, cancellation included.
  bool read(DeepFrame& frame);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::av
