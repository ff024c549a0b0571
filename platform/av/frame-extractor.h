// One exact picture of a movie at a time: what a player shows at that moment.
//
// frameAt(t) gives the frame whose display interval holds t: the last frame that starts at
// or before t (the first frame when t precedes it). It seeks back to the key frame before t
// and decodes forward, so the frame is exact for every codec and for variable frame rates.
// Times ahead of the last one decode forward without seeking again when that is cheaper.
// One extractor per thread. Failures throw MediaError; a time at or after the end of the
// last frame throws MediaError(invalidArgument).
#pragma once

#include <functional>
#include <memory>

#include "platform/av/frame-reader.h"

namespace tessel::av {

class FrameExtractor {
 public:
  // Reads the asset's first video track; MediaError(noTrack) when it has none.
  explicit FrameExtractor(const Asset& asset, FrameReaderOptions options = {});
  ~FrameExtractor();
  FrameExtractor(FrameExtractor&&) noexcept;
  FrameExtractor& operator=(FrameExtractor&&) noexcept;

  VideoFrame frameAt(MediaTime time);

  // Called before each picture frameAt() decodes; whatever it throws ends frameAt().
  void setCheckpoint(std::function<void()> checkpoint);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::av
