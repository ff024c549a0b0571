#include "platform/av/video-stream.h"

#include <cmath>
#include <cstring>

namespace tessel::av::detail {

namespace {

// How far the first seek reaches back in addition to the key frame search: a key frame
// shown after the time it is decoded at (B-frames) can otherwise land us past the target.
constexpr int kMaxSeekRetries = 6;

AffineTransform linearPart(Orientation o) {
  AffineTransform m = o.mirrored ? AffineTransform::scale(-1, 1) : AffineTransform{};
  for (int i = 0; i < o.quarterTurnsClockwise; ++i) m = m.then(AffineTransform{0, 1, -1, 0, 0, 0});
  return m;
}

int colorspaceOf(const AVFrame& f) {
  switch (f.colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_BT470BG: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    default: return f.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

bool fullRange(const AVFrame& f) {
  switch (f.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P: return true;
    default: return f.color_range == AVCOL_RANGE_JPEG;
  }
}

}  // namespace

VideoStream::VideoStream(const Asset& asset, const Track& track)
    : track_(track), decoder_(asset.source(), track.index) {
  const AVStream* st = decoder_.stream();
  if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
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
  av_frame_unref(out.frame.get());
  av_frame_move_ref(out.frame.get(), f);
  const AVFrame& frame = *out.frame;
  int64_t ts = frame.best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) ts = frame.pts;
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
    lastEnd_ = MediaTime::invalid();
    int64_t reach = 0;
    for (int attempt = 0;; ++attempt) {
      decoder_.seek(target - reach);
      if (!decode(held)) return false;
      const bool atStart = target - reach <= 0;
      if (held.presentationTime <= time || atStart || attempt >= kMaxSeekRetries) break;
      reach = std::max<int64_t>(reach * 2, tb.den / std::max(tb.num, 1));  // one second, then more
    }
  }

  // Decode forward, keeping the last frame that starts at or before the target.
  for (;;) {
    DecodedFrame following;
    const bool more = !pending_.empty() ? (following = std::move(pending_.front()), pending_.pop_front(), true)
                                        : decode(following);
    if (!more) {
      if (held.duration.isValid() && held.presentationTime + held.duration <= time) return false;
      break;
    }
    if (following.presentationTime > time) {
      pending_.push_front(std::move(following));
      break;
    }
    held = std::move(following);
  }
  pending_.push_front(std::move(held));
  position_ = pending_.front().presentationTime;
  return true;
}

FrameConverter::FrameConverter(const Track& track, const FrameReaderOptions& options) {
  colour_.gamut = options.displayP3 ? colour::Gamut::displayP3 : colour::Gamut::bt709;
  if (options.applyPreferredTransform) {
    const Orientation o = orientationOf(track.preferredTransform);
    orientation_ = linearPart(o);
    turned_ = o.quarterTurnsClockwise % 2 == 1;
  }
  const int naturalW = static_cast<int>(std::lround(track.naturalSize.width));
  const int naturalH = static_cast<int>(std::lround(track.naturalSize.height));
  const int uprightW = turned_ ? naturalH : naturalW;
  const int uprightH = turned_ ? naturalW : naturalH;
  outWidth_ = options.outputWidth > 0 ? options.outputWidth : uprightW;
  outHeight_ = options.outputHeight > 0 ? options.outputHeight : uprightH;
  if (outWidth_ <= 0 || outHeight_ <= 0 || outWidth_ > kMaxPictureSide || outHeight_ > kMaxPictureSide ||
      int64_t{outWidth_} * outHeight_ > kMaxPicturePixels)
    fail(MediaError::Kind::invalidArgument, "frame output size out of bounds", "");
  scaledWidth_ = turned_ ? outHeight_ : outWidth_;
  scaledHeight_ = turned_ ? outWidth_ : outHeight_;
}

void FrameConverter::convert(const AVFrame& frame, VideoFrame& out) {
  // Never straight into `out`: swscale writes past the end of a tightly sized row.
  const int stride = ScaleBuffer::stride(scaledWidth_ * 4);
  uint8_t* target = scratch_.reserve(static_cast<size_t>(stride) * scaledHeight_);
  if (colour_.transformFor(frame)) {
    colour_.toBgra(frame, scaledWidth_, scaledHeight_, target, stride);
  } else {
    sws_.reset(sws_getCachedContext(sws_.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
                                    scaledWidth_, scaledHeight_, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                    nullptr));
    if (!sws_) fail(MediaError::Kind::unsupported, "convert picture", "");
    sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(colorspaceOf(frame)), fullRange(frame) ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    const int rows = sws_scale(sws_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
    if (rows != scaledHeight_) fail(MediaError::Kind::decodeFailed, "convert picture", "");
  }

  out.width = outWidth_;
  out.height = outHeight_;
  out.stride = outWidth_ * 4;
  out.pixels.resize(static_cast<size_t>(out.stride) * out.height);
  if (orientation_.isIdentity()) {
    for (int y = 0; y < outHeight_; ++y) {
      std::memcpy(out.pixels.data() + static_cast<size_t>(y) * out.stride, target + static_cast<size_t>(y) * stride,
                  static_cast<size_t>(out.stride));
    }
    return;
  }

  // Place every pixel by the orientation's integer matrix, shifted back to the origin.
  const int a = static_cast<int>(orientation_.a), b = static_cast<int>(orientation_.b);
  const int c = static_cast<int>(orientation_.c), d = static_cast<int>(orientation_.d);
  const int ox = (a < 0 ? scaledWidth_ - 1 : 0) + (c < 0 ? scaledHeight_ - 1 : 0);
  const int oy = (b < 0 ? scaledWidth_ - 1 : 0) + (d < 0 ? scaledHeight_ - 1 : 0);
  const auto* src = reinterpret_cast<const uint32_t*>(target);
  auto* dst = reinterpret_cast<uint32_t*>(out.pixels.data());
  for (int y = 0; y < scaledHeight_; ++y) {
    for (int x = 0; x < scaledWidth_; ++x) {
      const int dx = a * x + c * y + ox;
      const int dy = b * x + d * y + oy;
      dst[static_cast<size_t>(dy) * outWidth_ + dx] = src[static_cast<size_t>(y) * (stride / 4) + x];
    }
  }
}

std::function<void()> readerCheckpoint(const FrameReaderOptions& options) {
  if (!options.stop.stop_possible() && !options.beforeDecode) return {};
  return [stop = options.stop, hook = options.beforeDecode] {
    if (hook) hook();
    if (stop.stop_requested()) throw ReadStopped{};
  };
}

}  // namespace tessel::av::detail
