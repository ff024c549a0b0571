/*
 * Turns a time into one converted picture: the stream seeks and decodes, the converter fills the
 * pixels, and the times come from the decoded frame. All state sits in Impl, which a move hands
 * over, so a moved-from extractor must not be used.
 */
#include "platform/av/frame-extractor.h"

#include "platform/av/video-stream.h"

namespace tessel::av {

struct FrameExtractor::Impl {
  Impl(const Asset& asset, const Track& track, const FrameReaderOptions& options)
      : stream(asset, track), converter(track, options), name(asset.path().filename().string()) {}

  detail::VideoStream stream;
  detail::FrameConverter converter;
  detail::DecodedFrame decoded;
  // File name without its directory, kept for error messages.
  std::string name;
};

FrameExtractor::FrameExtractor(const Asset& asset, FrameReaderOptions options) {
  const Track* video = asset.firstTrack(MediaType::video);
  // Checked before Impl is built, which takes the track by reference.
  if (!video) throw MediaError(MediaError::Kind::noTrack, "extract frame: no video track", asset.path().filename().string());
  impl_ = std::make_unique<Impl>(asset, *video, options);
}

FrameExtractor::~FrameExtractor() = default;
FrameExtractor::FrameExtractor(FrameExtractor&&) noexcept = default;
FrameExtractor& FrameExtractor::operator=(FrameExtractor&&) noexcept = default;

void FrameExtractor::setCheckpoint(std::function<void()> checkpoint) { impl_->stream.checkpoint = std::move(checkpoint); }

VideoFrame FrameExtractor::frameAt(MediaTime time) {
  Impl& e = *impl_;
  if (!time.isValid()) throw MediaError(MediaError::Kind::invalidArgument, "extract frame: invalid time", e.name);
  // next() runs only if the seek succeeded; failure of either is reported as invalidArgument.
  if (!e.stream.seekTo(time) || !e.stream.next(e.decoded))
    throw MediaError(MediaError::Kind::invalidArgument, "extract frame: no frame at this time", e.name);
  VideoFrame frame;
  e.converter.convert(*e.decoded.frame, frame);
  // The frame's own start, which may be earlier than the time asked for.
  frame.presentationTime = e.decoded.presentationTime;
  frame.duration = e.decoded.duration;
  return frame;
}

}  // namespace tessel::av
