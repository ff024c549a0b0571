#include "platform/av/composition.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/av/ffmpeg-support.h"
#include "platform/av/frame-colour.h"
#include "platform/av/layer-scaler.h"
#include "platform/av/video-stream.h"
#include "platform/process/process.h"

namespace tessel::av {

using namespace detail;

namespace {

// Frames a layer may run ahead of the encoder.
constexpr std::size_t kQueueDepth = 4;
// Pictures of at least this many samples (4K) are scaled on two threads.
constexpr int64_t kLargePicture = 3840 * 2160 * 3 / 4;

double seconds(MediaTime t) { return t.isValid() ? t.seconds() : 0.0; }

int evenRound(double v) { return static_cast<int>(std::lround(v / 2.0)) * 2; }

int sign(double v) { return v > 1e-9 ? 1 : v < -1e-9 ? -1 : 0; }

// Items handed from one thread to another, at most `depth` waiting: a layer's pictures to
// the reader, a decoder's frames to the layer's thread.
template <class T>
class HandOff {
 public:
  explicit HandOff(std::size_t depth) : depth_(depth) {}
  void push(T item) {
    std::unique_lock lock(mutex_);
    if (!awaitSpace(lock)) return;
    items_.push_back(std::move(item));
    ready_.notify_one();
  }
  // Until there is room for one more item; false once stopped.
  bool waitForSpace() {
    std::unique_lock lock(mutex_);
    return awaitSpace(lock);
  }
  void fail(std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    error_ = e;
    ready_.notify_all();
  }
  T pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || error_; });
    if (items_.empty()) std::rethrow_exception(error_);
    T item = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return item;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    space_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  bool awaitSpace(std::unique_lock<std::mutex>& lock) {
    space_.wait(lock, [&] { return stopped_ || items_.size() < depth_; });
    return !stopped_;
  }

  const std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<T> items_;
  std::exception_ptr error_;
  bool stopped_ = false;
};

// A decoder run on a thread of its own, a frame ahead of the layer's thread. A decoder's
// frame threads are only given packets while someone is inside its decode call: decoding on
// the layer's thread left them idle whenever that thread scaled the last picture, and a
// 4K source's render waited on that (on two processors as well: they sat idle a twentieth
// of the time). The next frame is decoded once the last one is taken, so one decoded
// picture more is held, no more.
class DecodeAhead {
 public:
  explicit DecodeAhead(StreamDecoder& decoder) : frames_(1), thread_([this, &decoder] { run(decoder); }) {}
  ~DecodeAhead() {
    frames_.stop();
    thread_.join();
  }

  // The next frame, valid until the next call; nullptr at the end.
  AVFrame* next() {
    current_ = frames_.pop();
    return current_.get();
  }

 private:
  void run(StreamDecoder& decoder) {
    try {
      while (frames_.waitForSpace()) {
        AVFrame* f = decoder.next();
        if (!f) break;
        FramePtr frame = makeFrame();
        av_frame_move_ref(frame.get(), f);
        frames_.push(std::move(frame));
      }
      frames_.push(nullptr);
    } catch (...) {
      frames_.fail(std::current_exception());
    }
  }

  HandOff<FramePtr> frames_;
  FramePtr current_;
  std::thread thread_;
};

// Where one layer lands on the canvas and which part of its source fills it.
struct LayerPlan {
  bool visible = false;
  int x = 0, y = 0, width = 0, height = 0;  // canvas region, even
  Rect readable;                             // the crop within the picture: all the scaler may read
  bool swapAxes = false;                     // the picture is turned a quarter
  bool flipX = false, flipY = false;         // after the swap: read the source backwards
};

LayerPlan planLayer(const VideoLayer& layer, const Track& track, int canvasWidth, int canvasHeight) {
  LayerPlan plan;
  const double nw = track.naturalSize.width, nh = track.naturalSize.height;
  Rect region = layer.crop.value_or(Rect{0, 0, nw, nh});
  region = Rect{std::clamp(region.minX(), 0.0, nw), std::clamp(region.minY(), 0.0, nh), 0, 0};
  {
    const Rect c = layer.crop.value_or(Rect{0, 0, nw, nh}).standardized();
    const double x1 = std::clamp(c.maxX(), region.x, nw), y1 = std::clamp(c.maxY(), region.y, nh);
    region.width = x1 - region.x;
    region.height = y1 - region.y;
  }
  const Rect onCanvas = layer.transform.apply(region);
  const int x0 = std::clamp(evenRound(onCanvas.minX()), 0, canvasWidth);
  const int y0 = std::clamp(evenRound(onCanvas.minY()), 0, canvasHeight);
  const int x1 = std::clamp(evenRound(onCanvas.maxX()), 0, canvasWidth);
  const int y1 = std::clamp(evenRound(onCanvas.maxY()), 0, canvasHeight);
  if (x1 - x0 < 2 || y1 - y0 < 2) return plan;
  const auto inverse = layer.transform.inverted();
  if (!inverse) return plan;
  plan.visible = true;
  plan.x = x0, plan.y = y0, plan.width = x1 - x0, plan.height = y1 - y0;
  plan.readable = region;
  // Direction in the source of one step right (a, b) and one step down (c, d) on the canvas.
  const AffineTransform& m = *inverse;
  plan.swapAxes = sign(m.a) == 0;
  if (!plan.swapAxes) {
    plan.flipX = sign(m.a) < 0;
    plan.flipY = sign(m.d) < 0;
  } else {
    plan.flipX = sign(m.b) < 0;  // canvas x runs along source y
    plan.flipY = sign(m.c) < 0;  // canvas y runs along source x
  }
  return plan;
}

// The one-component format of a plane of `desc`'s sample depth; NONE when there is none.
AVPixelFormat planeFormat(const AVPixFmtDescriptor* desc) {
  const bool be = desc->flags & AV_PIX_FMT_FLAG_BE;
  switch (desc->comp[0].depth) {
    case 8: return AV_PIX_FMT_GRAY8;
    case 9: return be ? AV_PIX_FMT_GRAY9BE : AV_PIX_FMT_GRAY9LE;
    case 10: return be ? AV_PIX_FMT_GRAY10BE : AV_PIX_FMT_GRAY10LE;
    case 12: return be ? AV_PIX_FMT_GRAY12BE : AV_PIX_FMT_GRAY12LE;
    case 14: return be ? AV_PIX_FMT_GRAY14BE : AV_PIX_FMT_GRAY14LE;
    case 16: return be ? AV_PIX_FMT_GRAY16BE : AV_PIX_FMT_GRAY16LE;
    default: return AV_PIX_FMT_NONE;
  }
}

// Whether the plane scalers read this frame as it is: Y, Cb, Cr (or Y alone) each in a plane
// of its own, one integer sample per step.
bool planarSource(const AVFrame* f) {
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_BITSTREAM |
                               AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_BAYER))) {
    return false;
  }
  const int colours = desc->nb_components >= 3 ? 3 : 1;
  if (desc->nb_components == 2 || planeFormat(desc) == AV_PIX_FMT_NONE) return false;
  for (int c = 0; c < colours; ++c) {
    const AVComponentDescriptor& comp = desc->comp[c];
    if (comp.plane != c || comp.shift != 0 || comp.offset != 0 || comp.depth != desc->comp[0].depth ||
        comp.step != (comp.depth > 8 ? 2 : 1)) {
      return false;
    }
  }
  return true;
}

SourceColour sourceColour(const AVFrame& f) {
  SourceColour c;
  switch (f.colorspace) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: c.matrix = f.colorspace; break;
    // Untagged: what cameras and encoders of that size mean.
    default: c.matrix = f.height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
  }
  const auto format = static_cast<AVPixelFormat>(f.format);
  c.fullRange = f.color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
                format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
  return c;
}

// The centre of a subsampled chroma sample within its block of `k` luma samples (luma sample
// edges from the block's start), by the frame's chroma siting; `vertical` for rows.
double chromaCentre(AVChromaLocation where, int k, bool vertical) {
  if (k == 1) return 0.5;
  if (!vertical) {
    const bool left = where == AVCHROMA_LOC_LEFT || where == AVCHROMA_LOC_TOPLEFT || where == AVCHROMA_LOC_BOTTOMLEFT;
    return left ? 0.5 : k / 2.0;
  }
  if (where == AVCHROMA_LOC_TOPLEFT || where == AVCHROMA_LOC_TOP) return 0.5;
  if (where == AVCHROMA_LOC_BOTTOMLEFT || where == AVCHROMA_LOC_BOTTOM) return k - 0.5;
  return k / 2.0;
}

// Everything the plane scalers need for frames of one size and format.
struct LayerGeometry {
  int width = 0, height = 0, format = AV_PIX_FMT_NONE;
  int planes = 1;  // 3 with chroma, 1 for grey pictures
  AVPixelFormat sampleFormat = AV_PIX_FMT_GRAY8;
  PlanePlacement placement[3];
  SourceColour colour;
  // HDR and wide-gamut sources: the tone and gamut mapping into BT.709 (null for others).
  colour::Description description;
  std::shared_ptr<const colour::Transform> mapping;
};

// Our own pictures site 4:2:0 chroma as H.264 expects by default: with the left luma sample
// of its pair, midway between its two rows.
constexpr double kCanvasChromaX = 0.5, kCanvasChromaY = 1.0;

LayerGeometry layerGeometry(const AffineTransform& t, const LayerPlan& plan, Size natural, const AVFrame& f) {
  const auto* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
  LayerGeometry g;
  g.width = f.width;
  g.height = f.height;
  g.format = f.format;
  g.planes = desc->nb_components >= 3 ? 3 : 1;
  g.sampleFormat = planeFormat(desc);
  g.colour = sourceColour(f);
  g.description = describe(f);
  g.mapping = colour::Transform::makeYuv(g.description);
  AVChromaLocation siting = f.chroma_location;
  if (siting == AVCHROMA_LOC_UNSPECIFIED) {
    // Untagged: JPEG's centred siting for its formats, MPEG's otherwise.
    const auto format = static_cast<AVPixelFormat>(f.format);
    const bool jpeg = format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ440P;
    siting = jpeg ? AVCHROMA_LOC_CENTER : AVCHROMA_LOC_LEFT;
  }

  // Natural picture pixels → coded samples (they differ when pixels are not square).
  const double kx = f.width / std::max(natural.width, 1.0), ky = f.height / std::max(natural.height, 1.0);
  // One source axis: its scale onto the canvas axis it runs along, where on that axis the
  // source's origin lands, the layer's extent there, and the coded samples it may read.
  struct Axis {
    double coefficient, origin;
    int start, length;
    bool vertical;
    int lo, hi, coded;
  };
  const auto bound = [](double v, int n) { return std::clamp(static_cast<int>(v), 0, n); };
  const Rect& r = plan.readable;
  const int xLo = bound(std::floor(r.minX() * kx + 1e-6), f.width - 1);
  const int yLo = bound(std::floor(r.minY() * ky + 1e-6), f.height - 1);
  Axis sx{plan.swapAxes ? t.b : t.a, plan.swapAxes ? t.ty : t.tx, plan.swapAxes ? plan.y : plan.x,
          plan.swapAxes ? plan.height : plan.width, plan.swapAxes, xLo,
          std::max(xLo + 1, bound(std::ceil(r.maxX() * kx - 1e-6), f.width)), f.width};
  Axis sy{plan.swapAxes ? t.c : t.d, plan.swapAxes ? t.tx : t.ty, plan.swapAxes ? plan.x : plan.y,
          plan.swapAxes ? plan.width : plan.height, !plan.swapAxes, yLo,
          std::max(yLo + 1, bound(std::ceil(r.maxY() * ky - 1e-6), f.height)), f.height};
  sx.coefficient /= kx;
  sy.coefficient /= ky;

  for (int p = 0; p < g.planes; ++p) {
    // The source's x axis is the one the scaler filters along rows.
    const auto planAlong = [&](const Axis& a, int log2Sub, bool sourceVertical) {
      const int ks = p == 0 ? 1 : 1 << log2Sub, kd = p == 0 ? 1 : 2;
      const double s = std::abs(a.coefficient);
      const bool flipped = a.coefficient < 0;
      // Luma: canvas-region coordinate (read backwards when flipped) = s · source + offset.
      const double offset = flipped ? a.start + a.length - a.origin : a.origin - a.start;
      const double os = p == 0 ? 0.5 : chromaCentre(siting, ks, sourceVertical);
      double od = p == 0 ? 0.5 : a.vertical ? kCanvasChromaY : kCanvasChromaX;
      if (flipped) od = kd - od;
      // The same map between this plane's sample grids.
      const double sp = s * ks / kd;
      const AxisMap map{sp, (s * os + offset - od) / kd + 0.5 - 0.5 * sp};
      const int planeLength = (a.coded + ks - 1) / ks;
      const int lo = std::min(a.lo / ks, planeLength - 1), hi = std::clamp((a.hi + ks - 1) / ks, lo + 1, planeLength);
      return planAxis(map, a.length / kd, lo, hi, sourceVertical ? 0 : kSlowScaledWidths);
    };
    PlanePlacement& placement = g.placement[p];
    placement.x = planAlong(sx, desc->log2_chroma_w, false);
    placement.y = planAlong(sy, desc->log2_chroma_h, true);
    placement.swapAxes = plan.swapAxes;
    placement.flipX = plan.flipX;
    placement.flipY = plan.flipY;
  }
  return g;
}

}  // namespace

struct HeldFrame::Impl {
  FramePtr frame;
  Track track;
};

VideoFrame HeldFrame::upright() const {
  FrameReaderOptions options;
  options.applyPreferredTransform = true;
  detail::FrameConverter converter(impl_->track, options);
  VideoFrame out;
  converter.convert(*impl_->frame, out);
  return out;
}

namespace {

// Watches a layer's frames in the order they decode for the one FrameExtractor::frameAt
// would pick at a time: the last frame starting at or before it, known once a later frame
// comes (or the track ends while it is still shown). Gives up, handing nothing, when the
// first frame seen already starts later or when frames come untimed or out of order: the
// caller then finds the picture its own way.
class StillCatcher {
 public:
  // Only for a time before the segment's end: beyond it the layer would decode for nothing else.
  StillCatcher(const VideoLayer& layer, const Track& track)
      : active_(layer.stillAt.isValid() && layer.onStill && layer.sourceStart.isValid() && layer.segment.isValid() &&
                layer.stillAt < layer.sourceStart + layer.segment),
        at_(layer.stillAt),
        track_(track),
        give_(layer.onStill) {}

  bool active() const { return active_; }

  void see(const AVFrame& f, AVRational timeBase, MediaTime defaultDuration) {
    if (!active_) return;
    const int64_t ts = f.best_effort_timestamp != AV_NOPTS_VALUE ? f.best_effort_timestamp : f.pts;
    if (ts == AV_NOPTS_VALUE) return giveUp();
    const MediaTime start = mediaTime(ts, timeBase);
    if (last_.isValid() && start <= last_) return giveUp();
    last_ = start;
    if (start <= at_) {
      if (!candidate_) candidate_ = makeFrame();
      av_frame_unref(candidate_.get());
      if (av_frame_ref(candidate_.get(), &f) < 0) return giveUp();
      const MediaTime duration = f.pkt_duration > 0 ? mediaTime(f.pkt_duration, timeBase) : defaultDuration;
      candidateEnd_ = duration.isValid() ? start + duration : MediaTime::invalid();
      haveCandidate_ = true;
      return;
    }
    if (haveCandidate_) hand();
    giveUp();
  }

  // The track has no more frames.
  void end() {
    if (active_ && haveCandidate_ && (!candidateEnd_.isValid() || candidateEnd_ > at_)) hand();
    giveUp();
  }

 private:
  void hand() {
    auto impl = std::make_shared<HeldFrame::Impl>();
    impl->frame = std::move(candidate_);
    impl->track = track_;
    give_(HeldFrame(std::move(impl)));
  }
  void giveUp() {
    active_ = false;
    candidate_.reset();
    haveCandidate_ = false;
  }

  bool active_;
  MediaTime at_;
  Track track_;
  std::function<void(HeldFrame)> give_;
  FramePtr candidate_;
  bool haveCandidate_ = false;
  MediaTime candidateEnd_ = MediaTime::invalid();
  MediaTime last_ = MediaTime::invalid();
};

// Decodes one layer and delivers one placed picture per composition frame.
class LayerWorker {
 public:
  LayerWorker(const VideoLayer& layer, int canvasWidth, int canvasHeight, int fps, int64_t frames, int decoderThreads)
      : layer_(layer), fps_(fps), frames_(frames), decoderThreads_(decoderThreads) {
    const Track* track = nullptr;
    for (const Track& t : layer.asset.tracks()) {
      if (t.index == layer.trackIndex && t.type == MediaType::video) track = &t;
    }
    if (!track) fail(MediaError::Kind::noTrack, "compose: no video track", layer.asset.path().filename().string());
    plan_ = planLayer(layer, *track, canvasWidth, canvasHeight);
    naturalSize_ = track->naturalSize;
    track_ = *track;
    thread_ = std::thread([this] { run(); });
  }

  ~LayerWorker() {
    queue_.stop();
    if (thread_.joinable()) thread_.join();
  }

  const LayerPlan& plan() const { return plan_; }
  std::shared_ptr<const Picture> pop() { return queue_.pop(); }

 private:
  void run() {
    try {
      if (!plan_.visible) {
        auto none = std::make_shared<const Picture>();
        for (int64_t k = 0; k < frames_ && !queue_.stopped(); ++k) queue_.push(none);
        return;
      }
      decode();
    } catch (...) {
      queue_.fail(std::current_exception());
    }
  }

  void decode() {
    StreamDecoder decoder(layer_.asset.source(), layer_.trackIndex, decoderThreads_);
    const AVRational tb = decoder.stream()->time_base;
    StillCatcher still(layer_, track_);
    MediaTime defaultDuration = MediaTime::invalid();
    if (const AVRational rate = decoder.stream()->avg_frame_rate; rate.num > 0 && rate.den > 0) {
      defaultDuration = mediaTime(av_rescale_q(1, av_inv_q(rate), tb), tb);
    }
    const double start = seconds(layer_.sourceStart);
    const double segment = seconds(layer_.segment);
    const double frame = std::min(segment, 1.0 / fps_);
    if (start > 0) decoder.seek(toTimeBase(MediaTime{static_cast<int64_t>(std::llround(start * 1e6)), 1000000}, tb));
    // A decoder of one thread works only inside its call anyway.
    std::optional<DecodeAhead> ahead;
    if (decoderThreads_ > 1) ahead.emplace(decoder);

    FramePtr current = makeFrame(), pending = makeFrame();
    bool haveCurrent = false, havePending = false, ended = false;
    auto timeOf = [&](const AVFrame* f) {
      int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
      return ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts) * av_q2d(tb);
    };
    auto pull = [&]() {
      if (ended) return;
      AVFrame* f = ahead ? ahead->next() : decoder.next();
      if (!f) {
        ended = true;
        still.end();
        return;
      }
      av_frame_unref(pending.get());
      av_frame_move_ref(pending.get(), f);
      havePending = true;
      still.see(*pending, tb, defaultDuration);
    };

    std::shared_ptr<const Picture> placed;
    const AVFrame* placedFrom = nullptr;
    for (int64_t k = 0; k < frames_; ++k) {
      if (queue_.stopped()) return;
      // The segment's time shown at this frame: the source plays, then its last frame holds.
      const double t = std::min(static_cast<double>(k) / fps_, segment - frame);
      const double need = start + t + 1e-6;
      for (;;) {
        if (!havePending) pull();
        if (!havePending) break;
        if (haveCurrent && timeOf(pending.get()) > need) break;
        std::swap(current, pending);
        haveCurrent = true;
        havePending = false;
        placedFrom = nullptr;  // a new picture to place
        if (timeOf(current.get()) > need) break;  // the first frame comes after the start
      }
      if (!haveCurrent) fail(MediaError::Kind::decodeFailed, "compose: no picture", layer_.asset.path().filename().string());
      if (placedFrom != current.get() || !placed) {
        placed = place(current.get());
        placedFrom = current.get();
      }
      queue_.push(placed);
    }
    // The still may lie in the last frame's display, past what the movie needed (a frame
    // or two at most: the catcher stops at the first frame after it).
    while (still.active() && !ended) {
      havePending = false;
      pull();
    }
  }

  std::shared_ptr<Picture> freePicture() {
    for (const auto& p : pool_) {
      if (p.use_count() == 1) return p;
    }
    auto p = std::make_shared<Picture>(plan_.width, plan_.height);
    pool_.push_back(p);
    return p;
  }

  // Scales the frame's planes into the layer's canvas region exactly where the transform
  // puts them, then brings their colour to the composition's.
  std::shared_ptr<const Picture> place(const AVFrame* f) {
    const AVFrame* frame = f;
    if (!planarSource(f)) frame = &toPlanar(f);
    if (!geometry_ || geometry_->width != frame->width || geometry_->height != frame->height ||
        geometry_->format != frame->format) {
      geometry_ = layerGeometry(layer_.transform, plan_, naturalSize_, *frame);
    }
    std::shared_ptr<Picture> out = freePicture();
    const auto scale = [&](int p) {
      const int shift = p == 0 ? 0 : 1;
      if (p >= geometry_->planes) {
        for (int y = 0; y < plan_.height >> shift; ++y) std::memset(out->row(p, y), 128, plan_.width >> shift);
        return;
      }
      scalers_[p].run(frame->data[p], frame->linesize[p], geometry_->sampleFormat, geometry_->placement[p],
                      out->planes[p].data(), out->stride[p], plan_.width >> shift, plan_.height >> shift);
    };
    // A 4K picture takes longer to scale than the encoder takes for a frame: its chroma
    // planes are scaled beside the luma so this thread does not hold the whole render back.
    if (static_cast<int64_t>(frame->width) * frame->height >= kLargePicture && tessel::process::usableProcessors() > 2) {
      std::future<void> chroma = std::async(std::launch::async, [&] {
        scale(1);
        scale(2);
      });
      scale(0);
      chroma.get();
    } else {
      for (int p = 0; p < 3; ++p) scale(p);
    }
    if (geometry_->mapping) {
      mapColour(*out);
    } else if (needsColourStep(geometry_->colour)) {
      uint8_t* planes[3] = {out->planes[0].data(), out->planes[1].data(), out->planes[2].data()};
      toBt709(geometry_->colour, planes, out->stride, plan_.width, plan_.height);
    }
    return out;
  }

  // HDR and wide-gamut layers: a few table reads per pixel, so bands of rows go to helper
  // threads to keep the layer at the encoder's pace.
  void mapColour(Picture& out) {
    const int bands = std::clamp(static_cast<int>(tessel::process::usableProcessors()) / 2, 1, 4);
    const int rows = (plan_.height / bands + 1) & ~1;
    std::vector<std::future<void>> work;
    for (int y0 = 0; y0 < plan_.height; y0 += rows) {
      const int n = std::min(rows, plan_.height - y0);
      uint8_t* planes[3] = {out.row(0, y0), out.row(1, y0 / 2), out.row(2, y0 / 2)};
      auto band = [this, planes, &out, n] {
        geometry_->mapping->yuv420pInPlace(planes, out.stride, plan_.width, n, geometry_->description);
      };
      if (y0 + rows >= plan_.height) {
        band();
      } else {
        work.push_back(std::async(std::launch::async, band));
      }
    }
    for (auto& w : work) w.get();
  }

  // Pictures in formats the plane scalers do not read (packed, semi-planar, RGB) are first
  // converted at their own size to 8-bit 4:4:4, RGB to BT.709 standard range.
  const AVFrame& toPlanar(const AVFrame* f) {
    const auto format = static_cast<AVPixelFormat>(f->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) {
      fail(MediaError::Kind::unsupported, "compose: picture format", layer_.asset.path().filename().string());
    }
    if (!planar_ || planar_->width != f->width || planar_->height != f->height) {
      planar_ = makeFrame();
      planar_->format = AV_PIX_FMT_YUV444P;
      planar_->width = f->width;
      planar_->height = f->height;
      if (av_frame_get_buffer(planar_.get(), 64) < 0) throw std::bad_alloc();
    }
    const bool rgb = desc->flags & AV_PIX_FMT_FLAG_RGB;
    const SourceColour colour = sourceColour(*f);
    toPlanar_.reset(sws_getCachedContext(toPlanar_.release(), f->width, f->height, format, f->width, f->height,
                                         AV_PIX_FMT_YUV444P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!toPlanar_) fail(MediaError::Kind::unsupported, "compose: picture format", layer_.asset.path().filename().string());
    const int space = rgb ? SWS_CS_ITU709 : colour.matrix == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_DEFAULT;
    sws_setColorspaceDetails(toPlanar_.get(), sws_getCoefficients(space), rgb || colour.fullRange ? 1 : 0,
                             sws_getCoefficients(space), rgb ? 0 : colour.fullRange ? 1 : 0, 0, 1 << 16, 1 << 16);
    sws_scale(toPlanar_.get(), f->data, f->linesize, 0, f->height, planar_->data, planar_->linesize);
    av_frame_copy_props(planar_.get(), f);
    if (rgb) {
      planar_->colorspace = AVCOL_SPC_BT709;
      planar_->color_range = AVCOL_RANGE_MPEG;
    } else {
      planar_->colorspace = static_cast<AVColorSpace>(colour.matrix);
      planar_->color_range = colour.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    planar_->chroma_location = AVCHROMA_LOC_CENTER;
    return *planar_;
  }

  const VideoLayer& layer_;
  int fps_;
  int64_t frames_;
  int decoderThreads_;
  LayerPlan plan_;
  Size naturalSize_;
  Track track_;
  std::optional<LayerGeometry> geometry_;
  PlaneScaler scalers_[3];
  FramePtr planar_;
  SwsPtr toPlanar_;
  // Pictures handed out before; one the reader no longer holds is written again instead of
  // allocating (and faulting in) a new megabyte-sized buffer every frame.
  std::vector<std::shared_ptr<Picture>> pool_;
  HandOff<std::shared_ptr<const Picture>> queue_{kQueueDepth};
  std::thread thread_;
};

}  // namespace

int64_t Composition::frameCount() const {
  if (!duration.isValid() || fps <= 0) return 0;
  // Frames k with k / fps < duration, in exact integer arithmetic.
  const __int128 num = static_cast<__int128>(duration.value) * fps;
  const __int128 den = duration.timescale;
  return static_cast<int64_t>((num + den - 1) / den);
}

Picture::Picture(int w, int h) : width(w), height(h) {
  // Rows padded and slack past the end: swscale writes whole SIMD blocks.
  stride[0] = ScaleBuffer::stride(w);
  stride[1] = stride[2] = ScaleBuffer::stride(w / 2);
  planes[0].resize(static_cast<std::size_t>(stride[0]) * h + ScaleBuffer::kSlack);
  planes[1].resize(static_cast<std::size_t>(stride[1]) * (h / 2) + ScaleBuffer::kSlack);
  planes[2].resize(static_cast<std::size_t>(stride[2]) * (h / 2) + ScaleBuffer::kSlack);
}

void Picture::fillBlack() {
  std::fill(planes[0].begin(), planes[0].end(), uint8_t{16});
  std::fill(planes[1].begin(), planes[1].end(), uint8_t{128});
  std::fill(planes[2].begin(), planes[2].end(), uint8_t{128});
}

struct CompositionReader::State {
  Composition composition;
  int64_t frames = 0;
  int64_t index = -1;
  Picture canvas;  // made on first use: a lone layer filling the frame never needs it
  // The picture of a layer that fills the whole canvas, when nothing is drawn over it: handed
  // on as it is instead of copied (held until the next call).
  std::shared_ptr<const Picture> whole;
  std::vector<std::unique_ptr<LayerWorker>> workers;

  Picture& blackCanvas() {
    if (canvas.width == 0) {
      canvas = Picture(composition.width, composition.height);
      // Every layer covers the same region in every frame, so what none covers stays black.
      canvas.fillBlack();
    }
    return canvas;
  }
  void draw(const Picture& p, const LayerPlan& plan) {
    Picture& c = blackCanvas();
    for (int plane = 0; plane < 3; ++plane) {
      const int shift = plane == 0 ? 0 : 1;
      const int rows = plan.height >> shift, bytes = plan.width >> shift;
      for (int y = 0; y < rows; ++y) {
        std::memcpy(c.row(plane, (plan.y >> shift) + y) + (plan.x >> shift), p.row(plane, y),
                    static_cast<std::size_t>(bytes));
      }
    }
  }
};

CompositionReader::CompositionReader(const Composition& composition) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.composition = composition;
  if (composition.width <= 0 || composition.height <= 0 || (composition.width | composition.height) & 1 ||
      composition.fps <= 0) {
    fail(MediaError::Kind::invalidArgument, "compose: canvas", "composition");
  }
  s.frames = s.composition.frameCount();
  // The processors go to the layers' decoders by the size of their pictures: a decoder's
  // frame threads each hold pictures of their own, and more threads in all than processors
  // only add memory.
  std::vector<double> pixels;
  double allPixels = 0;
  for (const VideoLayer& layer : s.composition.layers) {
    double p = 0;
    for (const Track& t : layer.asset.tracks()) {
      if (t.index == layer.trackIndex && t.type == MediaType::video) p = t.naturalSize.width * t.naturalSize.height;
    }
    pixels.push_back(std::max(p, 1.0));
    allPixels += pixels.back();
  }
  const double processors = tessel::process::usableProcessors();
  // Beside other layers four threads keep a source at the encoder's pace. A lone source has
  // the processors to itself: a 4K HEVC one decodes on six of eight, as a reordering
  // decoder's frame threads wait on each other's reference rows (~20 MB a thread at 4K).
  const int most = s.composition.layers.size() == 1 ? std::clamp(static_cast<int>(processors) * 3 / 4, 4, 8) : 4;
  for (std::size_t i = 0; i < s.composition.layers.size(); ++i) {
    // Rounded up: a large source beside small ones must not be left to one thread.
    const int threads = std::clamp(static_cast<int>(std::ceil(processors * pixels[i] / allPixels - 1e-9)), 1, most);
    s.workers.push_back(std::make_unique<LayerWorker>(s.composition.layers[i], composition.width, composition.height,
                                                      composition.fps, s.frames, threads));
  }
}

CompositionReader::~CompositionReader() = default;

int64_t CompositionReader::frameCount() const { return state_->frames; }
int64_t CompositionReader::frameIndex() const { return state_->index; }

const Picture* CompositionReader::next() {
  State& s = *state_;
  if (s.index + 1 >= s.frames) return nullptr;
  ++s.index;
  s.whole.reset();
  const LayerPlan* wholePlan = nullptr;
  // Bottom layer first: the first layer of the list is drawn last, on top.
  for (auto it = s.workers.rbegin(); it != s.workers.rend(); ++it) {
    std::shared_ptr<const Picture> p = (*it)->pop();
    const LayerPlan& plan = (*it)->plan();
    if (!plan.visible || p->width == 0) continue;
    // A layer filling the canvas hides everything under it: kept aside rather than copied,
    // and drawn only if another layer comes over it.
    if (plan.x == 0 && plan.y == 0 && plan.width == s.composition.width && plan.height == s.composition.height) {
      s.whole = std::move(p);
      wholePlan = &plan;
      continue;
    }
    if (s.whole) {
      s.draw(*s.whole, *wholePlan);
      s.whole.reset();
    }
    s.draw(*p, plan);
  }
  return s.whole ? s.whole.get() : &s.blackCanvas();
}

namespace {

// One audio layer decoded to float samples at the output rate, placed from the start.
std::vector<float> decodeAudioLayer(const AudioLayer& layer, int sampleRate, int channels, int64_t totalFrames) {
  std::vector<float> out(static_cast<std::size_t>(totalFrames) * channels, 0.0f);
  const double start = seconds(layer.sourceStart);
  const int64_t wanted = std::min<int64_t>(totalFrames, static_cast<int64_t>(std::floor(seconds(layer.duration) * sampleRate)));
  if (wanted <= 0) return out;
  StreamDecoder decoder(layer.asset.source(), layer.trackIndex);
  const AVRational tb = decoder.stream()->time_base;
  if (start > 0) decoder.seek(toTimeBase(MediaTime{static_cast<int64_t>(std::llround(start * 1e6)), 1000000}, tb));

  SwrPtr swr;
  int64_t position = 0;  // next output frame to write
  bool started = false;
  std::vector<float> buffer;
  while (position < wanted) {
    AVFrame* f = decoder.next();
    if (!f) break;
    if (!swr) {
      swr = makeResampler(f->ch_layout, static_cast<AVSampleFormat>(f->format), f->sample_rate, channels,
                          AV_SAMPLE_FMT_FLT, sampleRate);
      if (!swr) fail(MediaError::Kind::unsupported, "mix: sample conversion", layer.asset.path().filename().string());
    }
    if (!started) {
      // Place the first decoded samples where they belong relative to the segment start.
      int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
      const double t = ts == AV_NOPTS_VALUE ? start : static_cast<double>(ts) * av_q2d(tb);
      position = static_cast<int64_t>(std::llround((t - start) * sampleRate));
      started = true;
    }
    const int capacity = swr_get_out_samples(swr.get(), f->nb_samples);
    buffer.resize(static_cast<std::size_t>(std::max(capacity, 0)) * channels);
    uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(buffer.data())};
    const int n = swr_convert(swr.get(), outPlanes, capacity, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n < 0) fail(MediaError::Kind::decodeFailed, "mix: convert", layer.asset.path().filename().string(), n);
    for (int i = 0; i < n && position < wanted; ++i, ++position) {
      if (position < 0) continue;
      for (int ch = 0; ch < channels; ++ch) {
        out[static_cast<std::size_t>(position) * channels + ch] = buffer[static_cast<std::size_t>(i) * channels + ch] * layer.volume;
      }
    }
  }
  return out;
}

}  // namespace

std::vector<int16_t> mixAudio(const Composition& composition, int sampleRate, int channels) {
  const int64_t total = static_cast<int64_t>(std::llround(seconds(composition.duration) * sampleRate));
  std::vector<std::future<std::vector<float>>> parts;
  for (const AudioLayer& layer : composition.audio) {
    parts.push_back(std::async(std::launch::async, [&layer, sampleRate, channels, total] {
      return decodeAudioLayer(layer, sampleRate, channels, total);
    }));
  }
  std::vector<float> sum(static_cast<std::size_t>(std::max<int64_t>(total, 0)) * channels, 0.0f);
  std::exception_ptr error;
  for (auto& part : parts) {
    try {
      std::vector<float> samples = part.get();
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += samples[i];
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  }
  if (error) std::rethrow_exception(error);
  std::vector<int16_t> out(sum.size());
  for (std::size_t i = 0; i < sum.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(std::clamp(sum[i], -1.0f, 1.0f) * 32767.0f));
  }
  return out;
}

bool firstVideoTrackDecodes(const Asset& asset) {
  const Track* track = asset.firstTrack(MediaType::video);
  if (!track) return false;
  try {
    // One thread: frame threads would each decode a picture before the first comes out. The
    // first packet alone usually gives a picture, without the frames a reordering codec
    // decodes before it shows the first (four 4K pictures for a phone's HEVC).
    if (StreamDecoder(asset.source(), track->index, 1).firstPacketAlone()) return true;
    StreamDecoder decoder(asset.source(), track->index, 1);
    return decoder.next() != nullptr;
  } catch (const MediaError& e) {
    // A copy cut off before its first picture would not decode in any other form either.
    if (e.kind() == MediaError::Kind::truncated) throw;
    return false;
  }
}

}  // namespace tessel::av
