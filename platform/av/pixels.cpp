/*
 * Converts and turns packed RGB pictures, with libswscale doing the pixel work in everything but
 * the quarter turn. The free functions build a scaler for a single call and drop it afterwards.
 * The two converter classes build theirs once in the constructor, set matrix and range on it
 * there, and reuse it for each picture of that one size. Every scaler comes from one helper, which
 * turns bad sizes and refused settings into MediaError, so the callers use the result without
 * checking it.
 */
#include "platform/av/pixels.h"

#include <cstring>

#include "platform/av/ffmpeg-support.h"

namespace tessel::av {

using namespace detail;

namespace {

// The strides are not checked here; they go to sws_scale as the caller gave them.
SwsPtr scaler(int sw, int sh, AVPixelFormat from, int dw, int dh, AVPixelFormat to, int flags) {
  if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) fail(MediaError::Kind::invalidArgument, "scale picture", "size");
  // SWS_ACCURATE_RND and SWS_FULL_CHR_H_INT are added to whatever filter the caller picks, so all
  // conversions here round alike.
  SwsPtr sws(sws_getContext(sw, sh, from, dw, dh, to, flags | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                            nullptr, nullptr));
  if (!sws) fail(MediaError::Kind::invalidArgument, "scale picture", "scaler");
  return sws;
}

}  // namespace

// A new scaler for each call keeps this free of shared state, at the price of its set-up every
// time. BGRA is one packed plane, so only the first pointer and stride are filled.
void scaleBgra(const uint8_t* src, int sw, int sh, int srcStride, uint8_t* dst, int dw, int dh, int dstStride) {
  SwsPtr sws = scaler(sw, sh, AV_PIX_FMT_BGRA, dw, dh, AV_PIX_FMT_BGRA, SWS_BICUBIC);
  const uint8_t* in[4] = {src, nullptr, nullptr, nullptr};
  const int inStride[4] = {srcStride, 0, 0, 0};
  uint8_t* out[4] = {dst, nullptr, nullptr, nullptr};
  const int outStride[4] = {dstStride, 0, 0, 0};
  sws_scale(sws.get(), in, inStride, 0, sh, out, outStride);
}

// Strides stay in bytes although the pointers are to 16-bit samples: a packed row takes 8 bytes a
// pixel, so 100 pixels need at least 800.
void scaleRgba64(const uint16_t* src, int sw, int sh, int srcStride, uint16_t* dst, int dw, int dh, int dstStride) {
  SwsPtr sws = scaler(sw, sh, AV_PIX_FMT_RGBA64LE, dw, dh, AV_PIX_FMT_RGBA64LE, SWS_BICUBIC);
  const uint8_t* in[4] = {reinterpret_cast<const uint8_t*>(src), nullptr, nullptr, nullptr};
  const int inStride[4] = {srcStride, 0, 0, 0};
  uint8_t* out[4] = {reinterpret_cast<uint8_t*>(dst), nullptr, nullptr, nullptr};
  const int outStride[4] = {dstStride, 0, 0, 0};
  sws_scale(sws.get(), in, inStride, 0, sh, out, outStride);
}

// The pictures must not overlap, since output is written while source columns are still to be
// read. A row of `dst` takes sh * 4 bytes. With sw = 3 and sh = 2, output row 0 reads column 2:
// dst(0, 0) = src(2, 0) and dst(1, 0) = src(2, 1).
void turnBgraCounterClockwise(const uint8_t* src, int sw, int sh, int srcStride, uint8_t* dst, int dstStride) {
  // Row by row of the output, reading one source column upwards: x of the output walks down
  // the source rows.
  for (int y = 0; y < sw; ++y) {
    const uint8_t* column = src + static_cast<std::size_t>(sw - 1 - y) * 4;
    uint32_t* out = reinterpret_cast<uint32_t*>(dst + static_cast<std::size_t>(y) * static_cast<std::size_t>(dstStride));
    for (int x = 0; x < sh; ++x) {
      std::memcpy(out + x, column + static_cast<std::size_t>(x) * static_cast<std::size_t>(srcStride), 4);
    }
  }
}

struct BgraToPicture::State {
  int width = 0, height = 0;
  SwsPtr sws;
};

BgraToPicture::BgraToPicture(int width, int height, YuvMatrix matrix) : state_(std::make_unique<State>()) {
  state_->width = width;
  state_->height = height;
  // Input and output have the same size, so luma needs no resampling and the point filter is
  // enough.
  state_->sws = scaler(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P, SWS_POINT);
  // Full-range R'G'B' in, standard-range Y'CbCr out.
  const int* coefficients = sws_getCoefficients(matrix == YuvMatrix::bt601 ? SWS_CS_ITU601 : SWS_CS_ITU709);
  // The 1 and 0 after the coefficient tables are the full-range and standard-range flags. The last
  // three values are neutral: brightness 0, contrast and saturation 1.0 in 16.16 fixed point.
  sws_setColorspaceDetails(state_->sws.get(), coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
}

BgraToPicture::~BgraToPicture() = default;

void BgraToPicture::convert(const uint8_t* bgra, int stride, Picture& picture) {
  // The scaler was built for one size, and `picture` must come with planes already allocated for
  // it; nothing is resized here.
  if (picture.width != state_->width || picture.height != state_->height) {
    fail(MediaError::Kind::invalidArgument, "convert picture", "size");
  }
  const uint8_t* in[4] = {bgra, nullptr, nullptr, nullptr};
  const int inStride[4] = {stride, 0, 0, 0};
  uint8_t* out[4] = {picture.planes[0].data(), picture.planes[1].data(), picture.planes[2].data(), nullptr};
  const int outStride[4] = {picture.stride[0], picture.stride[1], picture.stride[2], 0};
  sws_scale(state_->sws.get(), in, inStride, 0, picture.height, out, outStride);
}

Picture16::Picture16(int w, int h) : width(w), height(h) {
  // Rounds each row up to a multiple of 32 samples: a width of 1080 gives a luma stride of 1088
  // and a chroma stride of 544.
  stride[0] = (w + 31) & ~31;
  stride[1] = stride[2] = ((w / 2) + 31) & ~31;
  // Slack past the end: swscale writes whole blocks.
  const std::size_t slack = ScaleBuffer::kSlack / 2;
  // Strides count samples, as the vector's elements do, so no byte factor appears. The slack is
  // halved above because each element is two bytes.
  planes[0].resize(static_cast<std::size_t>(stride[0]) * h + slack);
  planes[1].resize(static_cast<std::size_t>(stride[1]) * (h / 2) + slack);
  planes[2].resize(static_cast<std::size_t>(stride[2]) * (h / 2) + slack);
}

struct Rgba64ToPicture16::State {
  int width = 0, height = 0;
  SwsPtr sws;
};

Rgba64ToPicture16::Rgba64ToPicture16(int width, int height) : state_(std::make_unique<State>()) {
  state_->width = width;
  state_->height = height;
  state_->sws = scaler(width, height, AV_PIX_FMT_RGBA64LE, width, height, AV_PIX_FMT_YUV420P10LE, SWS_POINT);
  const int* coefficients = sws_getCoefficients(SWS_CS_BT2020);
  sws_setColorspaceDetails(state_->sws.get(), coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
}

Rgba64ToPicture16::~Rgba64ToPicture16() = default;

void Rgba64ToPicture16::convert(const uint16_t* rgba, Picture16& picture) {
  if (picture.width != state_->width || picture.height != state_->height) {
    fail(MediaError::Kind::invalidArgument, "convert picture", "size");
  }
  const uint8_t* in[4] = {reinterpret_cast<const uint8_t*>(rgba), nullptr, nullptr, nullptr};
  // Source rows must be packed without padding, 8 bytes a pixel: 1920 pixels make 15360 bytes.
  const int inStride[4] = {picture.width * 8, 0, 0, 0};
  uint8_t* out[4] = {reinterpret_cast<uint8_t*>(picture.planes[0].data()),
                     reinterpret_cast<uint8_t*>(picture.planes[1].data()),
                     reinterpret_cast<uint8_t*>(picture.planes[2].data()), nullptr};
  // Picture16 strides are in samples, swscale wants bytes, hence the doubling.
  const int outStride[4] = {picture.stride[0] * 2, picture.stride[1] * 2, picture.stride[2] * 2, 0};
  sws_scale(state_->sws.get(), in, inStride, 0, picture.height, out, outStride);
}

}  // namespace tessel::av
