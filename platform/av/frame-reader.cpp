/*
 * Frames are pulled one at a time from a range decoder and converted into the caller's picture
 * only on delivery. Both read calls draw from next. A frame that readUntil decoded too far
 * therefore waits in ahead and comes out first on the following call of either.
 */
#include "platform/av/frame-reader.h"

#include "platform/av/video-stream.h"

namespace tessel::av {

struct FrameReader::Impl {
  Impl(const Asset& asset, const Track& track, TimeRange range, const FrameReaderOptions& options)
      : frames(asset, track, range, options), converter(track, options) {}

  // The next frame, decoded ahead (by readUntil) to learn where it starts.
  detail::DecodedFrame* next() {
    if (hasAhead) {
      hasAhead = false;
      return &ahead;
    }
    return frames.next();
  }
  void deliver(const detail::DecodedFrame& decoded, VideoFrame& frame) {
    converter.convert(*decoded.frame, frame);
    frame.presentationTime = decoded.presentationTime;
    frame.duration = decoded.duration;
  }

  detail::RangeFrames frames;
  detail::FrameConverter converter;
  detail::DecodedFrame ahead, chosen;
  bool hasAhead = false;
};

FrameReader::FrameReader(const Asset& asset, const Track& track, TimeRange range, FrameReaderOptions options)
    : impl_(std::make_unique<Impl>(asset, track, range, options)) {}

// Defaulted here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

bool FrameReader::read(VideoFrame& frame) {
  const detail::DecodedFrame* decoded = impl_->next();
  if (!decoded) return false;
  impl_->deliver(*decoded, frame);
  return true;
}

bool FrameReader::readUntil(MediaTime wanted, VideoFrame& frame) {
  Impl& s = *impl_;
  bool found = false;
  for (;;) {
    detail::DecodedFrame* decoded = s.next();
    if (!decoded) break;
    if (decoded->presentationTime > wanted) {
      // Kept for the next call; the decoded picture is taken over, not copied.
      if (decoded != &s.ahead) std::swap(s.ahead, *decoded);
      // A kept frame that is still too late only needs its flag back: next cleared it but left the
      // frame in ahead.
      s.hasAhead = true;
      break;
    }
    // A later match replaces the earlier one: with frames at 0, 40 and 80 and wanted 50, 40 is
    // delivered and 80 stays in ahead.
    std::swap(s.chosen, *decoded);
    found = true;
  }
  if (found) s.deliver(s.chosen, frame);
  return found;
}

int FrameReader::outputWidth() const { return impl_->converter.outputWidth(); }
int FrameReader::outputHeight() const { return impl_->converter.outputHeight(); }

}  // namespace tessel::av
