#include "platform/av/frame-colour.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process/process.h"

namespace tessel::av::detail {

bool pictureFullRange(const AVFrame& f) {
  switch (f.format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P: return true;
    default: return f.color_range == AVCOL_RANGE_JPEG;
  }
}

int pictureSwsColorspace(const AVFrame& f) {
  switch (f.colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_BT470BG: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    default:
      // Untagged BT.2020 pictures (some phones tag primaries and transfer only) use its matrix.
      if (f.color_primaries == AVCOL_PRI_BT2020) return SWS_CS_BT2020;
      return f.height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

colour::Description describe(const AVFrame& f) {
  colour::Description d =
      colour::Description::fromCodePoints(f.color_primaries, f.color_trc, f.colorspace, pictureFullRange(f));
  if (d.transfer == colour::Transfer::pq) {
    if (const AVFrameSideData* s = av_frame_get_side_data(&f, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
      const auto* light = reinterpret_cast<const AVContentLightMetadata*>(s->data);
      if (light->MaxCLL > 0) d.peakNits = light->MaxCLL;
    }
    if (d.peakNits <= 0) {
      if (const AVFrameSideData* s = av_frame_get_side_data(&f, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
        const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(s->data);
        if (m->has_luminance && m->max_luminance.den > 0) d.peakNits = av_q2d(m->max_luminance);
      }
    }
  }
  return d;
}

const colour::Transform* ColourConverter::transformFor(const AVFrame& f) {
  const int key[3] = {f.color_primaries, f.color_trc, f.color_trc == AVCOL_TRC_SMPTE2084 ? static_cast<int>(describe(f).peakNits) : 0};
  if (!std::equal(key, key + 3, key_)) {
    transform_ = colour::Transform::make(describe(f), colour::Output::video, gamut);
    std::copy(key, key + 3, key_);
  }
  return transform_.get();
}

// Threads that stay for the converter's life and share each picture's rows: band b of n is
// rows [count·b/n, count·(b+1)/n); the calling thread takes the first band.
class ColourConverter::Bands {
 public:
  explicit Bands(int threads) : size_(std::max(threads, 1)) {
    for (int b = 1; b < size_; ++b) helpers_.emplace_back([this, b] { help(b); });
  }
  ~Bands() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    start_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
  }
  int size() const { return size_; }
  void run(int count, const std::function<void(int, int)>& work) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      work_ = &work;
      count_ = count;
      pending_ = size_ - 1;
      ++round_;
    }
    start_.notify_all();
    work(0, count / size_);
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return pending_ == 0; });
    work_ = nullptr;
  }

 private:
  void help(int band) {
    std::uint64_t seen = 0;
    for (;;) {
      const std::function<void(int, int)>* work = nullptr;
      int count = 0;
      {
        std::unique_lock<std::mutex> hold(lock_);
        start_.wait(hold, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
        work = work_;
        count = count_;
      }
      (*work)(count * band / size_, count * (band + 1) / size_);
      {
        const std::lock_guard<std::mutex> hold(lock_);
        --pending_;
      }
      done_.notify_one();
    }
  }

  const int size_;
  std::vector<std::thread> helpers_;
  std::mutex lock_;
  std::condition_variable start_, done_;
  const std::function<void(int, int)>* work_ = nullptr;
  int count_ = 0, pending_ = 0;
  std::uint64_t round_ = 0;
  bool quit_ = false;
};

namespace {

// The source columns the scaler reads for a part of its output: output column `origin` + j is
// column j of the scaler's output when it scales columns [first, first + count) of the source
// to `scaled` columns.
struct ColumnWindow {
  int first = 0, count = 0, scaled = 0, origin = 0;
};

// Where the scaler lands every column within this (output columns) of where scaling the whole
// picture puts it, a window of the source is scaled instead: far below what the eye can tell.
constexpr double kNegligibleShift = 1.0 / 16;

// The source window for output columns [x0, x1) of a picture of `sourceWidth` scaled to
// `width`: starting on a multiple of `align` (the chroma's step), reaching the bicubic filter's
// support past both ends, and of a length whose scaled width is nearly whole, starting on a
// nearly whole output column, so that every column lands within kNegligibleShift. None when
// no such window is found, or when it would be most of the picture anyway.
std::optional<ColumnWindow> columnWindow(int sourceWidth, int width, int x0, int x1, int align) {
  const double s = double(width) / sourceWidth;
  const double reach = 2.0 / std::min(s, 1.0) + 1;
  const int from = static_cast<int>(std::floor((x0 + 0.5) / s - 0.5 - reach));
  const int to = static_cast<int>(std::ceil((x1 - 0.5) / s - 0.5 + reach)) + 1;
  const int aMax = std::max(0, from) / align * align;
  const int bMin = std::min(sourceWidth, (std::max(to, 0) + align - 1) / align * align);
  if (bMin - aMax > sourceWidth * 3 / 4) return std::nullopt;
  constexpr int kSearch = 64;
  std::optional<ColumnWindow> best;
  double bestError = kNegligibleShift;
  for (int a = aMax; a >= std::max(0, aMax - kSearch); a -= align) {
    for (int b = bMin; b <= std::min(sourceWidth, bMin + kSearch); b = b + align > sourceWidth && b < sourceWidth ? sourceWidth : b + align) {
      const double exact = (b - a) * s, start = a * s;
      const int scaled = static_cast<int>(std::lround(exact)), origin = static_cast<int>(std::lround(start));
      const double error = std::abs(exact - scaled) + std::abs(start - origin);
      if (error <= bestError && origin <= x0 && origin + scaled >= x1 && scaled > 0) {
        bestError = error;
        best = ColumnWindow{a, b - a, scaled, origin};
      }
      if (b == sourceWidth) break;
    }
  }
  return best;
}

}  // namespace

ColourConverter::ColourConverter() = default;
ColourConverter::~ColourConverter() = default;
ColourConverter::ColourConverter(ColourConverter&&) noexcept = default;
ColourConverter& ColourConverter::operator=(ColourConverter&&) noexcept = default;

void ColourConverter::toBgra(const AVFrame& f, int width, int height, std::uint8_t* dst, int dstStride,
                             PixelWindow window) {
  const int workers = threads > 0 ? threads : static_cast<int>(std::max(process::usableProcessors(), 1u));
  // Planes of 16-bit R', G' and B': the scaler's planar output is several times quicker than
  // its packed one, and it interpolates chroma at every pixel. Its threads each make a band
  // of rows, the same rows one thread makes.
  // Where only part of the picture is wanted, only the source columns it needs are scaled
  // (landing within a sixteenth of a pixel of where the whole picture's would).
  const AVFrame* source = &f;
  ColumnWindow columns{0, f.width, width, 0};
  const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format));
  if (window.width < width && layout && !(layout->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_HWACCEL))) {
    if (const auto found = columnWindow(f.width, width, window.x, window.x + window.width, 1 << layout->log2_chroma_w)) {
      if (!cropped_) cropped_ = makeFrame();
      av_frame_unref(cropped_.get());
      if (av_frame_ref(cropped_.get(), &f) >= 0) {
        cropped_->crop_left = static_cast<std::size_t>(found->first);
        cropped_->crop_right = static_cast<std::size_t>(f.width - found->first - found->count);
        cropped_->crop_top = cropped_->crop_bottom = 0;
        if (av_frame_apply_cropping(cropped_.get(), AV_FRAME_CROP_UNALIGNED) >= 0 && cropped_->width == found->count) {
          source = cropped_.get();
          columns = *found;
        }
      }
    }
  }
  const int key[5] = {source->width, source->height, source->format, columns.scaled, height};
  if (!sws_ || !std::equal(key, key + 5, swsKey_)) {
    sws_.reset(sws_alloc_context());
    if (!sws_) throw std::bad_alloc();
    SwsContext* c = sws_.get();
    av_opt_set_int(c, "srcw", source->width, 0);
    av_opt_set_int(c, "srch", source->height, 0);
    av_opt_set_int(c, "src_format", source->format, 0);
    av_opt_set_int(c, "dstw", columns.scaled, 0);
    av_opt_set_int(c, "dsth", height, 0);
    av_opt_set_int(c, "dst_format", AV_PIX_FMT_GBRP16, 0);
    av_opt_set_int(c, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(c, "threads", workers, 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) {
      sws_.reset();
      fail(MediaError::Kind::unsupported, "convert picture colour", "");
    }
    std::copy(key, key + 5, swsKey_);
    rgb_ = makeFrame();
    rgb_->format = AV_PIX_FMT_GBRP16;
    rgb_->width = columns.scaled;
    rgb_->height = height;
    if (av_frame_get_buffer(rgb_.get(), 64) < 0) throw std::bad_alloc();
  }
  sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(pictureSwsColorspace(f)), pictureFullRange(f) ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  if (sws_scale_frame(sws_.get(), rgb_.get(), source) < 0) fail(MediaError::Kind::decodeFailed, "convert picture colour", "");
  const AVFrame& rgb = *rgb_;
  if (!bands_ || bands_->size() != workers) bands_ = std::make_unique<Bands>(workers);
  bands_->run(window.height, [&](int first, int last) {
    for (int y = window.y + first; y < window.y + last; ++y) {
      const auto row = [&](int plane) {
        return reinterpret_cast<const std::uint16_t*>(rgb.data[plane] + static_cast<std::ptrdiff_t>(y) * rgb.linesize[plane]) +
               (window.x - columns.origin);
      };
      transform_->planar16ToBgra(row(2), row(0), row(1),
                                 dst + static_cast<std::ptrdiff_t>(y) * dstStride + static_cast<std::ptrdiff_t>(window.x) * 4,
                                 window.width);
    }
  });
}

}  // namespace tessel::av::detail
