// Inside the movie layer: a decoded video track that can be positioned on the frame shown
// at a time, and a converter from decoded pictures to upright BGRA. Shared by FrameReader
// and FrameExtractor.
#pragma once

#include <deque>
#include <functional>

#include "platform/av/ffmpeg-support.h"
#include "platform/av/frame-colour.h"
#include "platform/av/frame-reader.h"

namespace tessel::av::detail {

struct DecodedFrame {
  FramePtr frame;
  MediaTime presentationTime;
  MediaTime duration;
};

class VideoStream {
 public:
  VideoStream(const Asset& asset, const Track& track);

  // Positions the stream so that next() returns the frame on display at `time` (the first
  // frame when `time` precedes it). Returns false when no frame covers `time`.
  bool seekTo(MediaTime time);
  // The next frame in presentation order; false at the end.
  bool next(DecodedFrame& out);
  // Where the decoder stands: the start of the frame next() would return, when known.
  MediaTime position() const { return position_; }
  const Track& track() const { return track_; }

  // When set, called before each picture is decoded; it may throw to abandon the work
  // (a long decode forward to a late time can then be cancelled).
  std::function<void()> checkpoint;

 private:
  bool decode(DecodedFrame& out);
  MediaTime timeOf(int64_t ts) const { return mediaTime(ts, decoder_.stream()->time_base); }

  Track track_;
  StreamDecoder decoder_;
  std::deque<DecodedFrame> pending_;
  bool started_ = false;
  MediaTime position_ = MediaTime::zero();
  MediaTime lastEnd_ = MediaTime::invalid();
  MediaTime defaultDuration_ = MediaTime::invalid();
};

// The checkpoint a reader's stream runs before each picture: the options' hook, then its
// stop token, whose stop throws ReadStopped.
struct ReadStopped {};
std::function<void()> readerCheckpoint(const FrameReaderOptions& options);

// Decoded picture -> BGRA at the reader's output size and orientation.
class FrameConverter {
 public:
  FrameConverter(const Track& track, const FrameReaderOptions& options);
  void convert(const AVFrame& frame, VideoFrame& out);
  int outputWidth() const { return outWidth_; }
  int outputHeight() const { return outHeight_; }

 private:
  AffineTransform orientation_;  // linear part only, identity when not applied
  bool turned_ = false;
  int outWidth_ = 0, outHeight_ = 0;        // after the turn
  int scaledWidth_ = 0, scaledHeight_ = 0;  // before the turn
  SwsPtr sws_;
  ColourConverter colour_;  // HDR and wide-gamut pictures
  ScaleBuffer scratch_;
};

}  // namespace tessel::av::detail
