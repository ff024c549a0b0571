/*
 * Reads a video track picture by picture into 16-bit RGBA, turned upright and scaled. The
 * constructor fixes the geometry once; the first read seeks to the range's start, and each read
 * then pulls one picture from the stream, converts it and stamps its time. Conversion runs in two
 * passes: swscale scales into a padded scratch buffer in the coded orientation, then a pixel loop
 * mirrors and turns into the caller's frame. Once the stream or range ends, or a stop interrupts a
 * read, the done flag keeps later reads returning false.
 */
#include "platform/av/deep-frame-reader.h"

#include <cmath>

#include "platform/av/frame-colour.h"
#include "platform/av/video-stream.h"

namespace tessel::av {

using namespace detail;

struct DeepFrameReader::Impl {
  Impl(const Asset& asset, const Track& track, TimeRange range, const FrameReaderOptions& options)
      : stream(asset, track), range(range), stop(options.stop) {
    stream.checkpoint = readerCheckpoint(options);
    if (options.applyPreferredTransform) {
      const Orientation o = orientationOf(track.preferredTransform);
      quarterTurns = o.quarterTurnsClockwise;
      mirrored = o.mirrored;
    }
    const bool turned = quarterTurns % 2 == 1;
    const int naturalW = int(std::lround(track.naturalSize.width));
    const int naturalH = int(std::lround(track.naturalSize.height));
    outWidth = options.outputWidth > 0 ? options.outputWidth : (turned ? naturalH : naturalW);
    outHeight = options.outputHeight > 0 ? options.outputHeight : (turned ? naturalW : naturalH);
    // The product is taken in 64 bits so that it cannot overflow before the comparison.
    if (outWidth <= 0 || outHeight <= 0 || outWidth > kMaxPictureSide || outHeight > kMaxPictureSide ||
        int64_t{outWidth} * outHeight > kMaxPicturePixels) {
      fail(MediaError::Kind::invalidArgument, "frame output size out of bounds", "");
    }
    // Scaling happens before turning, so an odd turn swaps the sides back: a 1920x1080 track
    // turned once gives a 1080x1920 output, scaled at 1920x1080.
    scaledWidth = turned ? outHeight : outWidth;
    scaledHeight = turned ? outWidth : outHeight;
  }

  void convert(const AVFrame& frame, DeepFrame& out) {
    // The call may free the old context and return another when size or format changes, so
    // ownership is released to it first.
    sws.reset(sws_getCachedContext(sws.release(), frame.width, frame.height, AVPixelFormat(frame.format), scaledWidth,
                                   scaledHeight, AV_PIX_FMT_RGBA64LE, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!sws) fail(MediaError::Kind::unsupported, "convert picture", "");
    // The picture's own matrix and range into full-range R'G'B': the signal, not the light.
    const int* coefficients = sws_getCoefficients(pictureSwsColorspace(frame));
    // Set for each picture, because the cached context is matched on size and format, not on
    // matrix or range.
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
    out.width = outWidth;
    out.height = outHeight;
    out.rgba.resize(std::size_t(scaledWidth) * scaledHeight * 4);
    const auto* src = reinterpret_cast<const uint64_t*>(target);
    auto* dst = reinterpret_cast<uint64_t*>(out.rgba.data());
    for (int y = 0; y < scaledHeight; ++y) {
      for (int x = 0; x < scaledWidth; ++x) {
        // Mirror first, then turn clockwise by quarter turns.
        int u = mirrored ? scaledWidth - 1 - x : x, v = y;
        int dx = u, dy = v;
        switch (quarterTurns) {
          case 1: dx = scaledHeight - 1 - v; dy = u; break;
          case 2: dx = scaledWidth - 1 - u; dy = scaledHeight - 1 - v; break;
          case 3: dx = v; dy = scaledWidth - 1 - u; break;
          default: break;
        }
        // With a 4x2 scaled picture and one turn, outWidth is 2: source (0,0) goes to (1,0), index
        // 1, and (3,1) to (0,3), index 6. The source row step is the padded stride in 8-byte
        // pixels.
        dst[std::size_t(dy) * outWidth + dx] = src[std::size_t(y) * (stride / 8) + x];
      }
    }
  }

  VideoStream stream;
  TimeRange range;
  std::stop_token stop;
  DecodedFrame decoded;
  bool positioned = false, done = false;
  int quarterTurns = 0;
  bool mirrored = false;
  int outWidth = 0, outHeight = 0, scaledWidth = 0, scaledHeight = 0;
  SwsPtr sws;
  ScaleBuffer scratch;
};

DeepFrameReader::DeepFrameReader(const Asset& asset, const Track& track, TimeRange range, FrameReaderOptions options) {
  if (track.type != MediaType::video || track.index < 0 || track.index >= int(asset.tracks().size())) {
    throw MediaError(MediaError::Kind::noTrack, "read frames: not a video track of the asset",
                     asset.path().filename().string());
  }
  impl_ = std::make_unique<Impl>(asset, track, range, options);
}

DeepFrameReader::~DeepFrameReader() = default;
// A moved-from reader has a null impl_, which read dereferences: assign to it before reading
// again.
DeepFrameReader::DeepFrameReader(DeepFrameReader&&) noexcept = default;
DeepFrameReader& DeepFrameReader::operator=(DeepFrameReader&&) noexcept = default;

bool DeepFrameReader::read(DeepFrame& frame) {
  Impl& r = *impl_;
  if (r.done || r.stop.stop_requested()) return false;
  try {
    return readNext(frame);
  } catch (const ReadStopped&) {
    r.done = true;
    return false;
  }
}

bool DeepFrameReader::readNext(DeepFrame& frame) {
  Impl& r = *impl_;
  if (!r.positioned) {
    // Set before seeking, so the seek is tried once per reader.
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
  // The second test matters for a zero-length range: with start and end both at 2 s, a picture at
  // exactly 2 s is still delivered.
  if (r.range.duration.isValid() && r.decoded.presentationTime >= r.range.end() &&
      r.decoded.presentationTime > r.range.start) {
    r.done = true;
    return false;
  }
  // The caller's frame is first touched here, so a read that returns false leaves it unchanged.
  r.convert(*r.decoded.frame, frame);
  frame.presentationTime = r.decoded.presentationTime;
  return true;
}

}  // namespace tessel::av
