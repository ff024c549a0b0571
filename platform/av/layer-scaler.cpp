#include "platform/av/layer-scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace tessel::av::detail {

namespace {

// How many more source samples the window search tries on each side.
constexpr int kSearch = 32;
// Where the window choice alone lands every sample within this (destination samples), the
// filter is not shifted: a sixteenth of a pixel is far below what the eye or the bench's
// PSNR/SSIM against the exact geometry can tell, and the shift kernel would roughly double
// the scaler's filter (and its work).
constexpr double kNegligible = 1.0 / 16;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1;
  if (x >= 3) return 0;
  const double px = std::numbers::pi * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// A source-side filter that moves the scaler's sampling by `shift` source samples: swscale
// convolves it into its own filter, so the picture is resampled once.
SwsVector* shiftKernel(double shift) {
  if (shift == 0) return nullptr;
  const int reach = static_cast<int>(std::ceil(std::abs(shift))) + 3;
  SwsVector* v = sws_allocVec(2 * reach + 1);
  if (!v) throw std::bad_alloc();
  double sum = 0;
  for (int k = -reach; k <= reach; ++k) sum += v->coeff[k + reach] = lanczos3(k - shift);
  for (int k = 0; k < v->length; ++k) v->coeff[k] /= sum;
  return v;
}

}  // namespace

AxisPlan planAxis(AxisMap map, int length, int lo, int hi, int avoidMultiple) {
  const double s = map.scale;
  // The source span the destination covers, and the scaler's filter reach beyond it.
  const double from = -map.offset / s, to = (length - map.offset) / s;
  const int aMax = std::clamp(static_cast<int>(std::floor(from + 1e-9)), lo, hi - 1);
  const int bMin = std::clamp(static_cast<int>(std::ceil(to - 1e-9)), aMax + 1, hi);
  const int reach = static_cast<int>(std::ceil(2.0 / std::min(s, 1.0))) + 1;
  const int aHi = std::max(lo, aMax - reach), bLo = std::min(hi, bMin + reach);

  // Windows whose length times the scale is (nearly) whole keep the scale exact; among
  // those, one starting on (nearly) a whole destination sample needs no filter shift. A
  // window that lands every sample within kNegligible is taken as it is, preferring one
  // whose scaled count is not a multiple of `avoidMultiple`.
  struct Choice {
    int a = 0, b = 0, scaled = 1;
    double phase = 0, start = 0, score = 1e9;
  } plain, shifted;
  for (int a = aHi; a >= std::max(lo, aHi - kSearch); --a) {
    for (int b = bLo; b <= std::min(hi, bLo + kSearch); ++b) {
      const double exact = (b - a) * s;
      const int scaled = std::max(1, static_cast<int>(std::lround(exact)));
      const double drift = std::abs(exact - scaled);
      const double start = s * a + map.offset;
      const double phase = std::round(start) - start;
      const double work = 1e-6 * (b - a);  // the smaller window when all else is equal
      const bool avoided = avoidMultiple > 0 && scaled % avoidMultiple == 0;
      const Choice c{a, b, scaled, phase, start, 0};
      if (const double error = std::abs(phase) + drift; error <= kNegligible) {
        if (const double score = (avoided ? 1.0 : 0.0) + error + work; score < plain.score) plain = c, plain.score = score;
      }
      if (const double score = drift + 1e-3 * std::abs(phase) + (avoided ? 1e-2 : 0.0) + work; score < shifted.score)
        shifted = c, shifted.score = score;
    }
  }
  const Choice& c = plain.score < 1e9 ? plain : shifted;
  AxisPlan plan;
  plan.first = c.a;
  plan.count = c.b - c.a;
  plan.scaled = c.scaled;
  plan.skip = -static_cast<int>(std::lround(c.start));
  plan.shift = &c == &plain || std::abs(c.phase) < 1e-6 ? 0.0 : c.phase / s;
  return plan;
}

void PlaneScaler::run(const uint8_t* plane, int stride, AVPixelFormat format, const PlanePlacement& p, uint8_t* dst,
                      int dstStride, int dstWidth, int dstHeight) {
  if (!sws_ || format != format_ || !(p == placement_) || static_cast<int>(columns_.size()) != dstWidth ||
      static_cast<int>(rows_.size()) != dstHeight) {
    SwsVector* h = shiftKernel(p.x.shift);
    SwsVector* v = shiftKernel(p.y.shift);
    SwsFilter filter{h, v, nullptr, nullptr};
    sws_.reset(sws_getContext(p.x.count, p.y.count, format, p.x.scaled, p.y.scaled, AV_PIX_FMT_GRAY8, SWS_BICUBIC,
                              h || v ? &filter : nullptr, nullptr, nullptr));
    sws_freeVec(h);
    sws_freeVec(v);
    if (!sws_) fail(MediaError::Kind::unsupported, "compose: scaler", "");
    format_ = format;
    placement_ = p;
    // Which scaled sample each destination column and row reads: along x and y of the
    // scaled picture, or crosswise when the picture is turned.
    const AxisPlan& across = p.swapAxes ? p.y : p.x;
    const AxisPlan& down = p.swapAxes ? p.x : p.y;
    columns_.resize(static_cast<std::size_t>(dstWidth));
    rows_.resize(static_cast<std::size_t>(dstHeight));
    for (int i = 0; i < dstWidth; ++i) {
      const int k = p.flipX ? dstWidth - 1 - i : i;
      columns_[i] = std::clamp(k + across.skip, 0, across.scaled - 1);
    }
    for (int i = 0; i < dstHeight; ++i) {
      const int k = p.flipY ? dstHeight - 1 - i : i;
      rows_[i] = std::clamp(k + down.skip, 0, down.scaled - 1);
    }
  }

  const int bytes = av_pix_fmt_desc_get(format)->comp[0].step;
  const uint8_t* src[4] = {plane + static_cast<std::ptrdiff_t>(p.y.first) * stride + p.x.first * bytes, nullptr,
                           nullptr, nullptr};
  const int srcStride[4] = {stride, 0, 0, 0};
  const int scaledStride = ScaleBuffer::stride(p.x.scaled);
  uint8_t* scaled = scaled_.reserve(static_cast<std::size_t>(scaledStride) * p.y.scaled);
  uint8_t* out[4] = {scaled, nullptr, nullptr, nullptr};
  const int outStride[4] = {scaledStride, 0, 0, 0};
  sws_scale(sws_.get(), src, srcStride, 0, p.y.count, out, outStride);

  if (!p.swapAxes) {
    const bool straight = columns_.back() - columns_.front() == dstWidth - 1 && !p.flipX;
    for (int y = 0; y < dstHeight; ++y) {
      const uint8_t* in = scaled + static_cast<std::ptrdiff_t>(rows_[y]) * scaledStride;
      uint8_t* row = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
      if (straight) {
        std::memcpy(row, in + columns_.front(), static_cast<std::size_t>(dstWidth));
      } else {
        for (int x = 0; x < dstWidth; ++x) row[x] = in[columns_[x]];
      }
    }
  } else {
    for (int y = 0; y < dstHeight; ++y) {
      const uint8_t* in = scaled + rows_[y];
      uint8_t* row = dst + static_cast<std::ptrdiff_t>(y) * dstStride;
      for (int x = 0; x < dstWidth; ++x) row[x] = in[static_cast<std::ptrdiff_t>(columns_[x]) * scaledStride];
    }
  }
}

namespace {

struct LumaWeights {
  double kr, kb;
};

LumaWeights weightsOf(int matrix) {
  switch (matrix) {
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return {0.299, 0.114};
    case AVCOL_SPC_FCC: return {0.30, 0.11};
    case AVCOL_SPC_SMPTE240M: return {0.212, 0.087};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return {0.2627, 0.0593};
    default: return {0.2126, 0.0722};
  }
}

// Normalised Y'PbPr → R'G'B' and back for one set of luma weights.
void toRgb(LumaWeights w, const double ypp[3], double rgb[3]) {
  rgb[0] = ypp[0] + 2 * (1 - w.kr) * ypp[2];
  rgb[2] = ypp[0] + 2 * (1 - w.kb) * ypp[1];
  rgb[1] = (ypp[0] - w.kr * rgb[0] - w.kb * rgb[2]) / (1 - w.kr - w.kb);
}

void fromRgb(LumaWeights w, const double rgb[3], double ypp[3]) {
  ypp[0] = w.kr * rgb[0] + (1 - w.kr - w.kb) * rgb[1] + w.kb * rgb[2];
  ypp[1] = (rgb[2] - ypp[0]) / (2 * (1 - w.kb));
  ypp[2] = (rgb[0] - ypp[0]) / (2 * (1 - w.kr));
}

}  // namespace

bool needsColourStep(const SourceColour& colour) {
  const LumaWeights w = weightsOf(colour.matrix), bt709 = weightsOf(AVCOL_SPC_BT709);
  return colour.fullRange || w.kr != bt709.kr || w.kb != bt709.kb;
}

void toBt709(const SourceColour& colour, uint8_t* planes[3], const int strides[3], int width, int height) {
  // The whole change as one affine map of the 8-bit code values, in 14-bit fixed point:
  // out = m · (Y − y0, Cb − 128, Cr − 128) + (16, 128, 128).
  const double yScale = colour.fullRange ? 255.0 : 219.0, cScale = colour.fullRange ? 255.0 : 224.0;
  const double y0 = colour.fullRange ? 0.0 : 16.0;
  const LumaWeights from = weightsOf(colour.matrix), to = weightsOf(AVCOL_SPC_BT709);
  int m[3][3];
  for (int j = 0; j < 3; ++j) {
    const double unit[3] = {j == 0 ? 1 / yScale : 0, j == 1 ? 1 / cScale : 0, j == 2 ? 1 / cScale : 0};
    double rgb[3], out[3];
    toRgb(from, unit, rgb);
    fromRgb(to, rgb, out);
    m[0][j] = static_cast<int>(std::lround(out[0] * 219 * (1 << 14)));
    m[1][j] = static_cast<int>(std::lround(out[1] * 224 * (1 << 14)));
    m[2][j] = static_cast<int>(std::lround(out[2] * 224 * (1 << 14)));
  }
  const int iy0 = static_cast<int>(y0);
  const auto clip = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
  // Luma first: it reads the chroma as it still is.
  for (int y = 0; y < height; ++y) {
    uint8_t* luma = planes[0] + static_cast<std::ptrdiff_t>(y) * strides[0];
    const uint8_t* cb = planes[1] + static_cast<std::ptrdiff_t>(y / 2) * strides[1];
    const uint8_t* cr = planes[2] + static_cast<std::ptrdiff_t>(y / 2) * strides[2];
    for (int x = 0; x < width; ++x) {
      const int v = m[0][0] * (luma[x] - iy0) + m[0][1] * (cb[x / 2] - 128) + m[0][2] * (cr[x / 2] - 128);
      luma[x] = clip(16 + ((v + (1 << 13)) >> 14));
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    uint8_t* cb = planes[1] + static_cast<std::ptrdiff_t>(y) * strides[1];
    uint8_t* cr = planes[2] + static_cast<std::ptrdiff_t>(y) * strides[2];
    for (int x = 0; x < width / 2; ++x) {
      const int b = cb[x] - 128, r = cr[x] - 128;
      cb[x] = clip(128 + ((m[1][1] * b + m[1][2] * r + (1 << 13)) >> 14));
      cr[x] = clip(128 + ((m[2][1] * b + m[2][2] * r + (1 << 13)) >> 14));
    }
  }
}

}  // namespace tessel::av::detail
