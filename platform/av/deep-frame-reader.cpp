#include "platform/av/deep-frame-reader.h"

#include "platform/av/frame-colour.h"
#include "platform/av/video-stream.h"

namespace tessel::av {

using namespace detail;

struct DeepFrameReader::Impl {
  Impl(const Asset& asset, const Track& track, TimeRange range, const FrameReaderOptions& options)
      : frames(asset, track, range, options), picture(track, options) {}

  void convert(const AVFrame& frame, DeepFrame& out) {
    const int scaledWidth = picture.scaledWidth, scaledHeight = picture.scaledHeight;
    sws.reset(sws_getCachedContext(sws.release(), frame.width, frame.height, AVPixelFormat(frame.format), scaledWidth,
                                   scaledHeight, AV_PIX_FMT_RGBA64LE, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws) fail(MediaError::Kind::unsupported, "convert picture", "");
    // The picture's own matrix and range into full-range R'G'B': the signal, not the light.
    const int* coefficients = sws_getCoefficients(pictureSwsColorspace(frame));
    sws_setColorspaceDetails(sws.get(), coefficients, pictureFullRange(frame) ? 1 : 0, coefficients, 1, 0, 1 << 16,
                             1 << 16);
    // Padded rows: swscale writes whole blocks past the end of a tightly sized one.
    const int stride = ScaleBuffer::stride(scaledWidth * 8);
    uint8_t* target = scratch.reserve(std::size_t(stride) * scaledHeight);
    uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    if (sws_scale(sws.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) != scaledHeight) {
      fail(MediaError::Kind::decodeFailed, "convert picture", "");
    }
    out.width = picture.outWidth;
    out.height = picture.outHeight;
    out.rgba.resize(std::size_t(scaledWidth) * scaledHeight * 4);
    picture.place(target, stride, 8, reinterpret_cast<uint8_t*>(out.rgba.data()));
  }

  RangeFrames frames;
  UprightPicture picture;
  SwsPtr sws;
  ScaleBuffer scratch;
};

DeepFrameReader::DeepFrameReader(const Asset& asset, const Track& track, TimeRange range, FrameReaderOptions options)
    : impl_(std::make_unique<Impl>(asset, track, range, options)) {}

DeepFrameReader::~DeepFrameReader() = default;
DeepFrameReader::DeepFrameReader(DeepFrameReader&&) noexcept = default;
DeepFrameReader& DeepFrameReader::operator=(DeepFrameReader&&) noexcept = default;

bool DeepFrameReader::read(DeepFrame& frame) {
  const DecodedFrame* decoded = impl_->frames.next();
  if (!decoded) return false;
  impl_->convert(*decoded->frame, frame);
  frame.presentationTime = decoded->presentationTime;
  return true;
}

}  // namespace tessel::av
