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

// The decoded frames of a reader's time range in presentation order: the first is the one on
// display at the range's start, the last the one before the first that starts at or after its
// end; none once the options' stop token is stopped. Shared by FrameReader and DeepFrameReader.
class RangeFrames {
 public:
  // Throws MediaError noTrack when `track` is not a video track of `asset`.
  RangeFrames(const Asset& asset, const Track& track, TimeRange range, const FrameReaderOptions& options);
  // The next frame, or null after the last. The caller may take the frame over (swap it out);
  // the next call decodes into whatever is left in its place.
  DecodedFrame* next();

 private:
  VideoStream stream_;
  TimeRange range_;
  std::stop_token stop_;
  DecodedFrame decoded_;
  bool positioned_ = false, done_ = false;
};

// A reader's picture size and turn: decoded pictures are scaled to the scaled size, then
// turned upright (the track's preferred transform, when the options apply it) to the output
// size, checked against the decoder's picture limits.
struct UprightPicture {
  UprightPicture(const Track& track, const FrameReaderOptions& options);
  // Copies the scaled picture (rows of `srcStride` bytes) upright into rows without padding:
  // the part `visible` shows.
  void place(const uint8_t* src, int srcStride, int bytesPerPixel, uint8_t* dst) const;
  // Where the visible part lies in the scaled picture, before the turn.
  PixelWindow scaledVisible() const;

  int orientation = 1;                    // EXIF orientation 1...8 that turns it upright
  int outWidth = 0, outHeight = 0;        // after the turn
  int scaledWidth = 0, scaledHeight = 0;  // before the turn
  PixelWindow visible;                    // of the output, within it; the whole by default
};

// Decoded picture -> BGRA at the reader's output size and orientation.
class FrameConverter {
 public:
  FrameConverter(const Track& track, const FrameReaderOptions& options);
  void convert(const AVFrame& frame, VideoFrame& out);
  int outputWidth() const { return picture_.outWidth; }
  int outputHeight() const { return picture_.outHeight; }

 private:
  UprightPicture picture_;
  SwsPtr sws_;
  ColourConverter colour_;  // HDR and wide-gamut pictures
  ScaleBuffer scratch_;
};

}  // namespace tessel::av::detail
