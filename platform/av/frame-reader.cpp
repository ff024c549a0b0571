#include "platform/av/frame-reader.h"

#include "platform/av/video-stream.h"

namespace tessel::av {

struct FrameReader::Impl {
  Impl(const Asset& asset, const Track& track, TimeRange range, const FrameReaderOptions& options)
      : frames(asset, track, range, options), converter(track, options) {}

  detail::RangeFrames frames;
  detail::FrameConverter converter;
};

FrameReader::FrameReader(const Asset& asset, const Track& track, TimeRange range, FrameReaderOptions options)
    : impl_(std::make_unique<Impl>(asset, track, range, options)) {}

FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

bool FrameReader::read(VideoFrame& frame) {
  const detail::DecodedFrame* decoded = impl_->frames.next();
  if (!decoded) return false;
  impl_->converter.convert(*decoded->frame, frame);
  frame.presentationTime = decoded->presentationTime;
  frame.duration = decoded->duration;
  return true;
}

int FrameReader::outputWidth() const { return impl_->converter.outputWidth(); }
int FrameReader::outputHeight() const { return impl_->converter.outputHeight(); }

}  // namespace tessel::av
