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
#include <thread>

#include "platform/av/ffmpeg-support.h"

namespace tessel::av {

using namespace detail;

namespace {

// Frames a layer may run ahead of the encoder.
constexpr std::size_t kQueueDepth = 4;

double seconds(MediaTime t) { return t.isValid() ? t.seconds() : 0.0; }

int evenRound(double v) { return static_cast<int>(std::lround(v / 2.0)) * 2; }

int sign(double v) { return v > 1e-9 ? 1 : v < -1e-9 ? -1 : 0; }

// A layer's pictures, handed from its decoding thread to the reader.
class PictureQueue {
 public:
  void push(std::shared_ptr<const Picture> p) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return stopped_ || items_.size() < kQueueDepth; });
    if (stopped_) return;
    items_.push_back(std::move(p));
    ready_.notify_one();
  }
  void fail(std::exception_ptr e) {
    std::lock_guard lock(mutex_);
    error_ = e;
    ready_.notify_all();
  }
  std::shared_ptr<const Picture> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || error_; });
    if (items_.empty()) std::rethrow_exception(error_);
    auto p = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return p;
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
  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<std::shared_ptr<const Picture>> items_;
  std::exception_ptr error_;
  bool stopped_ = false;
};

// Where one layer lands on the canvas and which part of its source fills it.
struct LayerPlan {
  bool visible = false;
  int x = 0, y = 0, width = 0, height = 0;  // canvas region, even
  Rect source;                               // natural picture pixels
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
  Rect src = inverse->apply(Rect{double(x0), double(y0), double(x1 - x0), double(y1 - y0)});
  const double sx0 = std::clamp(src.minX(), 0.0, nw), sy0 = std::clamp(src.minY(), 0.0, nh);
  const double sx1 = std::clamp(src.maxX(), sx0, nw), sy1 = std::clamp(src.maxY(), sy0, nh);
  plan.source = Rect{sx0, sy0, sx1 - sx0, sy1 - sy0};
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

// Turns and mirrors a picture's plane into the layer's canvas orientation.
void orientPlane(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int dstW, int dstH,
                 int srcW, int srcH, const LayerPlan& plan) {
  for (int y = 0; y < dstH; ++y) {
    uint8_t* out = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
    if (!plan.swapAxes) {
      const int v = plan.flipY ? srcH - 1 - y : y;
      const uint8_t* in = src + static_cast<std::ptrdiff_t>(v) * srcStride;
      if (!plan.flipX) {
        std::memcpy(out, in, static_cast<std::size_t>(dstW));
      } else {
        for (int x = 0; x < dstW; ++x) out[x] = in[srcW - 1 - x];
      }
    } else {
      const int u = plan.flipY ? srcW - 1 - y : y;
      for (int x = 0; x < dstW; ++x) {
        const int v = plan.flipX ? srcH - 1 - x : x;
        out[x] = src[static_cast<std::ptrdiff_t>(v) * srcStride + u];
      }
    }
  }
}

// Decodes one layer and delivers one placed picture per composition frame.
class LayerWorker {
 public:
  LayerWorker(const VideoLayer& layer, int canvasWidth, int canvasHeight, int fps, int64_t frames)
      : layer_(layer), fps_(fps), frames_(frames) {
    const Track* track = nullptr;
    for (const Track& t : layer.asset.tracks()) {
      if (t.index == layer.trackIndex && t.type == MediaType::video) track = &t;
    }
    if (!track) fail(MediaError::Kind::noTrack, "compose: no video track", layer.asset.path().filename().string());
    plan_ = planLayer(layer, *track, canvasWidth, canvasHeight);
    naturalSize_ = track->naturalSize;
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
    StreamDecoder decoder(layer_.asset.source(), layer_.trackIndex);
    const AVRational tb = decoder.stream()->time_base;
    const double start = seconds(layer_.sourceStart);
    const double segment = seconds(layer_.segment);
    const double frame = std::min(segment, 1.0 / fps_);
    if (start > 0) decoder.seek(toTimeBase(MediaTime{static_cast<int64_t>(std::llround(start * 1e6)), 1000000}, tb));

    FramePtr current = makeFrame(), pending = makeFrame();
    bool haveCurrent = false, havePending = false, ended = false;
    auto timeOf = [&](const AVFrame* f) {
      int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
      return ts == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ts) * av_q2d(tb);
    };
    auto pull = [&]() {
      if (ended) return;
      AVFrame* f = decoder.next();
      if (!f) {
        ended = true;
        return;
      }
      av_frame_unref(pending.get());
      av_frame_move_ref(pending.get(), f);
      havePending = true;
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
  }

  std::shared_ptr<Picture> freePicture() {
    for (const auto& p : pool_) {
      if (p.use_count() == 1) return p;
    }
    auto p = std::make_shared<Picture>(plan_.width, plan_.height);
    pool_.push_back(p);
    return p;
  }

  // Scales the plan's source window of the frame into the layer's canvas region.
  std::shared_ptr<const Picture> place(const AVFrame* f) {
    const auto format = static_cast<AVPixelFormat>(f->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) {
      fail(MediaError::Kind::unsupported, "compose: picture format", layer_.asset.path().filename().string());
    }
    // Natural picture pixels → coded pixels (they differ when pixels are not square).
    const double kx = f->width / std::max(naturalSize_.width, 1.0);
    const double ky = f->height / std::max(naturalSize_.height, 1.0);
    const int alignX = 1 << desc->log2_chroma_w, alignY = 1 << desc->log2_chroma_h;
    int sx = static_cast<int>(std::floor(plan_.source.x * kx)) / alignX * alignX;
    int sy = static_cast<int>(std::floor(plan_.source.y * ky)) / alignY * alignY;
    int sw = static_cast<int>(std::lround(plan_.source.maxX() * kx)) - sx;
    int sh = static_cast<int>(std::lround(plan_.source.maxY() * ky)) - sy;
    sx = std::clamp(sx, 0, f->width - 1);
    sy = std::clamp(sy, 0, f->height - 1);
    sw = std::clamp(sw, 1, f->width - sx);
    sh = std::clamp(sh, 1, f->height - sy);

    const uint8_t* src[4] = {};
    int srcStride[4] = {};
    for (int p = 0; p < 4 && f->data[p]; ++p) {
      srcStride[p] = f->linesize[p];
      if ((desc->flags & AV_PIX_FMT_FLAG_PAL) && p == 1) {
        src[p] = f->data[p];
        continue;
      }
      // Bytes per pixel step of this plane, and whether it is subsampled.
      int step = 1;
      bool chroma = false;
      for (int c = 0; c < desc->nb_components; ++c) {
        if (desc->comp[c].plane == p) {
          step = desc->comp[c].step;
          chroma = (c == 1 || c == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
        }
      }
      const int px = chroma ? sx >> desc->log2_chroma_w : sx;
      const int py = chroma ? sy >> desc->log2_chroma_h : sy;
      src[p] = f->data[p] + static_cast<std::ptrdiff_t>(py) * f->linesize[p] + static_cast<std::ptrdiff_t>(px) * step;
    }

    const int outW = plan_.swapAxes ? plan_.height : plan_.width;
    const int outH = plan_.swapAxes ? plan_.width : plan_.height;
    if (!scaler_ || scalerKey_ != std::tuple(sw, sh, int(format), outW, outH, int(f->colorspace), int(f->color_range))) {
      scaler_.reset(sws_getContext(sw, sh, format, outW, outH, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
      if (!scaler_) fail(MediaError::Kind::unsupported, "compose: scaler", layer_.asset.path().filename().string());
      scalerKey_ = std::tuple(sw, sh, int(format), outW, outH, int(f->colorspace), int(f->color_range));
      const int inSpace = f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M ? SWS_CS_ITU601
                          : f->colorspace == AVCOL_SPC_BT2020_NCL || f->colorspace == AVCOL_SPC_BT2020_CL ? SWS_CS_BT2020
                          : f->colorspace == AVCOL_SPC_UNSPECIFIED && f->height < 720 ? SWS_CS_ITU601
                                                                                     : SWS_CS_ITU709;
      const bool fullIn = f->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                          format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
                          (desc->flags & AV_PIX_FMT_FLAG_RGB);
      sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(inSpace), fullIn ? 1 : 0,
                               sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    }

    std::shared_ptr<Picture> out = freePicture();
    if (!plan_.swapAxes && !plan_.flipX && !plan_.flipY) {
      uint8_t* dst[4] = {out->planes[0].data(), out->planes[1].data(), out->planes[2].data(), nullptr};
      int dstStride[4] = {out->stride[0], out->stride[1], out->stride[2], 0};
      sws_scale(scaler_.get(), src, srcStride, 0, sh, dst, dstStride);
      return out;
    }
    if (!staging_ || staging_->width != outW || staging_->height != outH) staging_ = std::make_unique<Picture>(outW, outH);
    uint8_t* dst[4] = {staging_->planes[0].data(), staging_->planes[1].data(), staging_->planes[2].data(), nullptr};
    int dstStride[4] = {staging_->stride[0], staging_->stride[1], staging_->stride[2], 0};
    sws_scale(scaler_.get(), src, srcStride, 0, sh, dst, dstStride);
    for (int p = 0; p < 3; ++p) {
      const int shift = p == 0 ? 0 : 1;
      orientPlane(staging_->planes[p].data(), staging_->stride[p], out->planes[p].data(), out->stride[p],
                  plan_.width >> shift, plan_.height >> shift, outW >> shift, outH >> shift, plan_);
    }
    return out;
  }

  const VideoLayer& layer_;
  int fps_;
  int64_t frames_;
  LayerPlan plan_;
  Size naturalSize_;
  SwsPtr scaler_;
  std::tuple<int, int, int, int, int, int, int> scalerKey_{};
  std::unique_ptr<Picture> staging_;
  // Pictures handed out before; one the reader no longer holds is written again instead of
  // allocating (and faulting in) a new megabyte-sized buffer every frame.
  std::vector<std::shared_ptr<Picture>> pool_;
  PictureQueue queue_;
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
  stride[0] = (w + 31) & ~31;
  stride[1] = stride[2] = ((w / 2) + 31) & ~31;
  planes[0].resize(static_cast<std::size_t>(stride[0]) * h);
  planes[1].resize(static_cast<std::size_t>(stride[1]) * (h / 2));
  planes[2].resize(static_cast<std::size_t>(stride[2]) * (h / 2));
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
  Picture canvas;
  std::vector<std::unique_ptr<LayerWorker>> workers;
};

CompositionReader::CompositionReader(const Composition& composition) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.composition = composition;
  if (composition.width <= 0 || composition.height <= 0 || (composition.width | composition.height) & 1 ||
      composition.fps <= 0) {
    fail(MediaError::Kind::invalidArgument, "compose: canvas", "composition");
  }
  s.frames = s.composition.frameCount();
  s.canvas = Picture(composition.width, composition.height);
  for (const VideoLayer& layer : s.composition.layers) {
    s.workers.push_back(std::make_unique<LayerWorker>(layer, composition.width, composition.height, composition.fps, s.frames));
  }
}

CompositionReader::~CompositionReader() = default;

int64_t CompositionReader::frameCount() const { return state_->frames; }
int64_t CompositionReader::frameIndex() const { return state_->index; }

const Picture* CompositionReader::next() {
  State& s = *state_;
  if (s.index + 1 >= s.frames) return nullptr;
  ++s.index;
  s.canvas.fillBlack();
  // Bottom layer first: the first layer of the list is drawn last, on top.
  for (auto it = s.workers.rbegin(); it != s.workers.rend(); ++it) {
    std::shared_ptr<const Picture> p = (*it)->pop();
    const LayerPlan& plan = (*it)->plan();
    if (!plan.visible || p->width == 0) continue;
    for (int plane = 0; plane < 3; ++plane) {
      const int shift = plane == 0 ? 0 : 1;
      const int rows = plan.height >> shift, bytes = plan.width >> shift;
      for (int y = 0; y < rows; ++y) {
        std::memcpy(s.canvas.row(plane, (plan.y >> shift) + y) + (plan.x >> shift), p->row(plane, y),
                    static_cast<std::size_t>(bytes));
      }
    }
  }
  return &s.canvas;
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
  AVChannelLayout outLayout;
  av_channel_layout_default(&outLayout, channels);
  int64_t position = 0;  // next output frame to write
  bool started = false;
  std::vector<float> buffer;
  while (position < wanted) {
    AVFrame* f = decoder.next();
    if (!f) break;
    if (!swr) {
      SwrContext* raw = nullptr;
      if (swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLT, sampleRate, &f->ch_layout,
                              static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr) < 0 ||
          swr_init(raw) < 0) {
        swr_free(&raw);
        fail(MediaError::Kind::unsupported, "mix: sample conversion", layer.asset.path().filename().string());
      }
      swr.reset(raw);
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
    StreamDecoder decoder(asset.source(), track->index);
    return decoder.next() != nullptr;
  } catch (const MediaError&) {
    return false;
  }
}

}  // namespace tessel::av
