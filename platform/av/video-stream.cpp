/*
 * Finds the decoded frames on display over a time range and turns them into upright BGRA pixels.
 * The stream seeks to a key frame, decodes forward and queues what it has read ahead; later reads
 * empty that queue before they decode again. The range reader positions the stream on its first
 * call, then pulls frames until the range, the track or a stop ends them. Conversion is a separate
 * step on a decoded frame, with sizes and visible window fixed when the converter is built.
 */
#include "platform/av/video-stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/image/image.h"

namespace tessel::av::detail {

namespace {

// How far the first seek reaches back in addition to the key frame search: a key frame
// shown after the time it is decoded at (B-frames) can otherwise land us past the target.
constexpr int kMaxSeekRetries = 6;

// The EXIF orientation of a mirror (first) and clockwise quarter turns.
int exifOrientation(Orientation o) {
  static constexpr int kPlain[4] = {1, 6, 3, 8}, kMirrored[4] = {2, 7, 4, 5};
  return (o.mirrored ? kMirrored : kPlain)[o.quarterTurnsClockwise & 3];
}

// Hands the track back so that the check can run inside an initializer list, before the stream
// opens the source.
const Track& videoTrackOf(const Asset& asset, const Track& track) {
  if (track.type != MediaType::video || track.index < 0 || track.index >= static_cast<int>(asset.tracks().size()))
    throw MediaError(MediaError::Kind::noTrack, "read frames: not a video track of the asset", asset.path().filename().string());
  return track;
}

}  // namespace

VideoStream::VideoStream(const Asset& asset, const Track& track)
    : track_(track), decoder_(asset.source(), track.index) {
  const AVStream* st = decoder_.stream();
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
    // The inverse of the rate is one frame's length: 30 fps in a 1/15360 time base gives 512
    // ticks. An unknown rate leaves the default duration invalid.
    const AVRational frame = av_inv_q(st->avg_frame_rate);
    defaultDuration_ = mediaTime(av_rescale_q(1, frame, st->time_base), st->time_base);
  }
}

bool VideoStream::decode(DecodedFrame& out) {
  if (checkpoint) {
    try {
      checkpoint();
    } catch (...) {
      started_ = false;  // left mid-way: the next seekTo starts afresh
      pending_.clear();
      throw;
    }
  }
  AVFrame* f = decoder_.next();
  if (!f) return false;
  if (!out.frame) out.frame = makeFrame();
  // av_frame_move_ref overwrites its destination without releasing it, so a reused frame must drop
  // its buffers first.
  av_frame_unref(out.frame.get());
  av_frame_move_ref(out.frame.get(), f);
  const AVFrame& frame = *out.frame;
  int64_t ts = frame.best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) ts = frame.pts;
  // A frame without a timestamp starts where the last one ended: after a 40 ms frame at 1.00 s it
  // gets 1.04 s.
  out.presentationTime = ts != AV_NOPTS_VALUE ? timeOf(ts) : lastEnd_;
  if (!out.presentationTime.isValid()) out.presentationTime = MediaTime::zero();
  out.duration = frame.pkt_duration > 0 ? timeOf(frame.pkt_duration) : defaultDuration_;
  lastEnd_ = out.duration.isValid() ? out.presentationTime + out.duration : MediaTime::invalid();
  return true;
}

bool VideoStream::next(DecodedFrame& out) {
  started_ = true;
  if (!pending_.empty()) {
    out = std::move(pending_.front());
    pending_.pop_front();
  } else if (!decode(out)) {
    return false;
  }
  position_ = out.duration.isValid() ? out.presentationTime + out.duration : out.presentationTime;
  return true;
}

bool VideoStream::seekTo(MediaTime time) {
  const AVRational tb = decoder_.stream()->time_base;
  const int64_t target = toTimeBase(time, tb);

  // Decode on from where we stand when the target lies a little ahead: cheaper than a
  // seek back to a key frame.
  DecodedFrame held;
  // From 3.0 s, a target of 4.5 s is reached by decoding on, while 5.0 s or a time before 3.0 s
  // takes a seek. So does the first call, when nothing has been read yet.
  const bool onward = started_ && position_ <= time && time - position_ < MediaTime{2, 1};
  started_ = true;
  if (onward) {
    if (!pending_.empty()) {
      held = std::move(pending_.front());
      pending_.pop_front();
    } else if (!decode(held)) {
      return false;
    }
  } else {
    pending_.clear();
    // The end of a frame from the old place would give a wrong start to an unstamped frame after
    // the jump.
    lastEnd_ = MediaTime::invalid();
    int64_t reach = 0;
    for (int attempt = 0;; ++attempt) {
      decoder_.seek(target - reach);
      if (!decode(held)) return false;
      // At the start there is nothing earlier to try, so the first frame is accepted even when it
      // begins after the target.
      const bool atStart = target - reach <= 0;
      if (held.presentationTime <= time || atStart || attempt >= kMaxSeekRetries) break;
      // In a 1/90000 time base the reach goes from 0 to 90000 ticks and then doubles, so attempt 6
      // looks 32 seconds back and its frame is taken whatever its time.
      reach = std::max<int64_t>(reach * 2, tb.den / std::max(tb.num, 1));  // one second, then more
    }
  }

  // Decode forward, keeping the last frame that starts at or before the target.
  for (;;) {
    DecodedFrame following;
    const bool more = !pending_.empty() ? (following = std::move(pending_.front()), pending_.pop_front(), true)
                                        : decode(following);
    if (!more) {
      // A last frame at 1.96 s lasting 0.04 s does not cover 2.00 s; one of unknown length is
      // taken to cover any later time.
      if (held.duration.isValid() && held.presentationTime + held.duration <= time) return false;
      break;
    }
    if (following.presentationTime > time) {
      pending_.push_front(std::move(following));
      break;
    }
    held = std::move(following);
  }
  // Pushed after the following frame, the held one ends up in front of it, so next() returns the
  // two in order.
  pending_.push_front(std::move(held));
  position_ = pending_.front().presentationTime;
  return true;
}

RangeFrames::RangeFrames(const Asset& asset, const Track& track, TimeRange range, const FrameReaderOptions& options)
    : stream_(asset, videoTrackOf(asset, track)), range_(range), stop_(options.stop) {
  stream_.checkpoint = readerCheckpoint(options);
}

DecodedFrame* RangeFrames::next() {
  if (done_ || stop_.stop_requested()) return nullptr;
  try {
    if (!positioned_) {
      positioned_ = true;
      const MediaTime start = range_.start.isValid() ? range_.start : MediaTime::zero();
      if (start > MediaTime::zero() && !stream_.seekTo(start)) {
        done_ = true;
        return nullptr;
      }
    }
    if (!stream_.next(decoded_)) {
      done_ = true;
      return nullptr;
    }
  } catch (const ReadStopped&) {
    // A stop ends the frames quietly, as the end of the track does; other exceptions reach the
    // caller.
    done_ = true;
    return nullptr;
  }
  // The end is exclusive, but a frame at the range's own start still passes: an empty range at 2.0
  // s yields the frame starting at 2.0 s and ends at the one after.
  if (range_.duration.isValid() && decoded_.presentationTime >= range_.end() &&
      decoded_.presentationTime > range_.start) {
    done_ = true;
    return nullptr;
  }
  return &decoded_;
}

UprightPicture::UprightPicture(const Track& track, const FrameReaderOptions& options) {
  if (options.applyPreferredTransform) orientation = exifOrientation(orientationOf(track.preferredTransform));
  // Orientations 5...8 swap the sides: a 1920 × 1080 track with orientation 6 is scaled at 1920 ×
  // 1080 and comes out 1080 × 1920.
  const bool turned = orientation >= 5;
  const int naturalW = static_cast<int>(std::lround(track.naturalSize.width));
  const int naturalH = static_cast<int>(std::lround(track.naturalSize.height));
  outWidth = options.outputWidth > 0 ? options.outputWidth : (turned ? naturalH : naturalW);
  outHeight = options.outputHeight > 0 ? options.outputHeight : (turned ? naturalW : naturalH);
  if (outWidth <= 0 || outHeight <= 0 || outWidth > kMaxPictureSide || outHeight > kMaxPictureSide ||
      int64_t{outWidth} * outHeight > kMaxPicturePixels)
    fail(MediaError::Kind::invalidArgument, "frame output size out of bounds", "");
  scaledWidth = turned ? outHeight : outWidth;
  scaledHeight = turned ? outWidth : outHeight;
  visible = PixelWindow{0, 0, outWidth, outHeight};
  if (!options.visible.empty()) {
    const PixelWindow& v = options.visible;
    const int x0 = std::clamp(v.x, 0, outWidth), y0 = std::clamp(v.y, 0, outHeight);
    // The far edge is clamped no lower than the near one, so a window outside the picture becomes
    // empty, not negative in size. With x -10 and width 50, columns 0 to 39 remain.
    const int x1 = std::clamp(v.x + v.width, x0, outWidth), y1 = std::clamp(v.y + v.height, y0, outHeight);
    visible = PixelWindow{x0, y0, x1 - x0, y1 - y0};
  }
}

PixelWindow UprightPicture::scaledVisible() const {
  if (visible.empty()) return {};
  // Where output pixel (x, y) is stored, for the orientation that turns the picture upright.
  const int w = scaledWidth - 1, h = scaledHeight - 1;
  const auto stored = [&](int x, int y) -> std::pair<int, int> {
    switch (orientation) {
      case 2: return {w - x, y};
      case 3: return {w - x, h - y};
      case 4: return {x, h - y};
      case 5: return {y, x};
      case 6: return {y, h - x};
      case 7: return {w - y, h - x};
      case 8: return {w - y, x};
      default: return {x, y};
    }
  };
  // Two opposite corner pixels are enough, since a turn can only swap which is the lesser. For
  // orientation 6 and a 1080 × 1920 output, the top 100 rows map to (0, 1079) and (99, 0): the
  // left 100 stored columns.
  const auto [ax, ay] = stored(visible.x, visible.y);
  const auto [bx, by] = stored(visible.x + visible.width - 1, visible.y + visible.height - 1);
  return PixelWindow{std::min(ax, bx), std::min(ay, by), std::abs(bx - ax) + 1, std::abs(by - ay) + 1};
}

void UprightPicture::place(const uint8_t* src, int srcStride, int bytesPerPixel, uint8_t* dst) const {
  const PixelWindow from = scaledVisible();
  if (from.empty()) return;
  const size_t bpp = static_cast<size_t>(bytesPerPixel), dstStride = static_cast<size_t>(outWidth) * bpp;
  image::orientPixels(src + static_cast<ptrdiff_t>(from.y) * srcStride + static_cast<ptrdiff_t>(from.x) * bytesPerPixel,
                      static_cast<size_t>(srcStride), from.width, from.height, bytesPerPixel, orientation,
                      dst + static_cast<size_t>(visible.y) * dstStride + static_cast<size_t>(visible.x) * bpp, dstStride);
}

FrameConverter::FrameConverter(const Track& track, const FrameReaderOptions& options) : picture_(track, options) {
  colour_.gamut = options.displayP3 ? colour::Gamut::displayP3 : colour::Gamut::bt709;
  colour_.threads = options.conversionThreads;
}

void FrameConverter::convert(const AVFrame& frame, VideoFrame& out) {
  const int scaledWidth = picture_.scaledWidth, scaledHeight = picture_.scaledHeight;
  out.width = picture_.outWidth;
  out.height = picture_.outHeight;
  out.stride = out.width * 4;
  out.pixels.resize(static_cast<size_t>(out.stride) * out.height);
  if (colour_.transformFor(frame) && picture_.orientation == 1) {
    // Unturned: the colour road writes the visible part where it goes, and nothing else.
    colour_.toBgra(frame, scaledWidth, scaledHeight, out.pixels.data(), out.stride, picture_.visible);
    return;
  }
  // Never straight into `out`: swscale writes past the end of a tightly sized row.
  const int stride = ScaleBuffer::stride(scaledWidth * 4);
  uint8_t* target = scratch_.reserve(static_cast<size_t>(stride) * scaledHeight);
  if (colour_.transformFor(frame)) {
    colour_.toBgra(frame, scaledWidth, scaledHeight, target, stride, picture_.scaledVisible());
  } else {
    // sws_getCachedContext may free the context it is given and return a new one, so ownership is
    // released first to avoid a double free.
    sws_.reset(sws_getCachedContext(sws_.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                    scaledWidth, scaledHeight, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                    nullptr));
    if (!sws_) fail(MediaError::Kind::unsupported, "convert picture", "");
    // A cached context is matched on sizes, formats and flags, not on matrix or range, so these
    // are set again for each frame. The output is full range, and 1 << 16 is a neutral contrast
    // and saturation.
    sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(pictureSwsColorspace(frame)), pictureFullRange(frame) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    const int rows = sws_scale(sws_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
    if (rows != scaledHeight) fail(MediaError::Kind::decodeFailed, "convert picture", "");
  }
  picture_.place(target, stride, 4, out.pixels.data());
}

std::function<void()> readerCheckpoint(const FrameReaderOptions& options) {
  // With nothing to run or watch, an empty function lets the stream skip the call before each
  // picture.
  if (!options.stop.stop_possible() && !options.beforeDecode) return {};
  return [stop = options.stop, hook = options.beforeDecode] {
    // The hook may block, so the stop is tested after it; one that arrives during the wait still
    // prevents the next decode.
    if (hook) hook();
    if (stop.stop_requested()) throw ReadStopped{};
  };
}

}  // namespace tessel::av::detail
