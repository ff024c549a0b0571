// Decoded pictures of a video track as 32-bit BGRA, in presentation order.
//
// A FrameReader reads one track over a time range: its first frame is the one on display at
// the range's start (the key frame before it is found and decoded forward), and it stops
// before the first frame that starts at or after the range's end. Frames can be turned
// upright by the track's display matrix and scaled on the way out, and a reader that only
// shows part of each picture can ask for that part alone. Each reader owns its demuxer and
// decoder; use one reader per thread. Picture size limits are checked before the decoder
// opens. Failures throw MediaError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "platform/av/asset.h"

namespace tessel::av {

// A rectangle of whole pixels, origin top left.
struct PixelWindow {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const PixelWindow&, const PixelWindow&) = default;
};

struct FrameReaderOptions {
  // Turn pictures by the track's preferred transform (quarter turns and mirroring; the
  // picture is placed back at the origin).
  bool applyPreferredTransform = false;
  // Output size after the transform; 0 keeps the picture's own size on that side.
  int outputWidth = 0;
  int outputHeight = 0;
  // Any thread may stop this while the reader's own thread reads: the read in progress gives
  // up before its next picture is decoded and reports no frame, as do all later reads.
  std::stop_token stop = {};
  // Called before each picture is decoded (tests stand a stalled source in here).
  std::function<void()> beforeDecode = nullptr;
  // Deliver Display P3 R'G'B' (wide-gamut sources keep their colours) instead of BT.709.
  bool displayP3 = false;
  // Only this part of the output picture is wanted (clipped to it): frames keep the whole
  // size, but pixels outside it are left as they were. Empty: the whole picture.
  PixelWindow visible = {};
  // Threads that share the scaling and colour conversion of one picture on the colour road
  // (HDR, wide-gamut or Display P3 pictures); 0: one a processor. Pictures come out the same
  // whatever the number.
  int conversionThreads = 1;
};

struct VideoFrame {
  MediaTime presentationTime;  // in the track's time
  MediaTime duration;          // invalid when the track does not say
  int width = 0;
  int height = 0;
  int stride = 0;               // bytes per row: width × 4
  std::vector<uint8_t> pixels;  // B, G, R, A per pixel, alpha 255
};

class FrameReader {
 public:
  // `track` must be a video track of `asset`; a range with an invalid duration runs to the
  // end of the track.
  FrameReader(const Asset& asset, const Track& track, TimeRange range = {}, FrameReaderOptions options = {});
  ~FrameReader();
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;

  // Fills `frame` with the next picture (its buffers are reused); false after the last and
  // once the options' stop token is stopped.
  bool read(VideoFrame& frame);
  // Moves on to the last of the following frames that starts at or before `wanted` and fills
  // `frame` with it; the frames passed over are decoded but never converted. False, with
  // `frame` untouched, when the next frame starts after `wanted`, after the last, and once
  // the options' stop token is stopped.
  bool readUntil(MediaTime wanted, VideoFrame& frame);
  // The size of the pictures read delivers.
  int outputWidth() const;
  int outputHeight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessel::av
