#include "platform/av/frame-reader.h"

#include "platform/av/video-stream.h"

namespace tessel::av {

struct FrameReader::Impl {
  Impl(const Asset& asset, const Track& track, TimeRange range, const FrameReaderOptions& options)
      : stream(asset, track), converter(track, options), range(range), stop(options.stop) {
    stream.checkpoint = detail::readerCheckpoint(options);
  }

  detail::VideoStream stream;
  detail::FrameConverter converter;
  TimeRange range;
  detail::DecodedFrame decoded;
  std::stop_token stop;
  bool positioned = false;
  bool done = false;
};

FrameReader::FrameReader(const Asset& asset, const Track& track, TimeRange range, FrameReaderOptions options) {
  if (track.type != MediaType::video || track.index < 0 || track.index >= static_cast<int>(asset.tracks().size()))
    throw MediaError(MediaError::Kind::noTrack, "read frames: not a video track of the asset", asset.path().filename().string());
  impl_ = std::make_unique<Impl>(asset, track, range, options);
}

FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

bool FrameReader::read(VideoFrame& frame) {
  Impl& r = *impl_;
  if (r.done || r.stop.stop_requested()) return false;
  try {
    return readNext(frame);
  } catch (const detail::ReadStopped&) {
    r.done = true;
    return false;
  }
}

bool FrameReader::readNext(VideoFrame& frame) {
  Impl& r = *impl_;
  if (!r.positioned) {
    r.positioned = true;
    const MediaTime start = r.range.start.isValid() ? r.range.start : MediaTime::zero();
    if (start > MediaTime::zero() && !r.stream.seekTo(start)) {
      r.done = true;
      return false;
    }
  }
  if (!r.stream.next(r.decoded)) {
    r.done = true;
    return false;
  }
  if (r.range.duration.isValid() && r.decoded.presentationTime >= r.range.end() &&
      r.decoded.presentationTime > r.range.start) {
    r.done = true;
    return false;
  }
  r.converter.convert(*r.decoded.frame, frame);
  frame.presentationTime = r.decoded.presentationTime;
  frame.duration = r.decoded.duration;
  return true;
}

int FrameReader::outputWidth() const { return impl_->converter.outputWidth(); }
int FrameReader::outputHeight() const { return impl_->converter.outputHeight(); }

}  // namespace tessel::av
