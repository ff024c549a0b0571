#include "platform/av/frame-colour.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

#include <algorithm>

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

void ColourConverter::toBgra(const AVFrame& f, int width, int height, std::uint8_t* dst, int dstStride) {
  sws_.reset(sws_getCachedContext(sws_.release(), f.width, f.height, static_cast<AVPixelFormat>(f.format), width,
                                  height, AV_PIX_FMT_RGB48, SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!sws_) fail(MediaError::Kind::unsupported, "convert picture colour", "");
  sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(pictureSwsColorspace(f)), pictureFullRange(f) ? 1 : 0,
                           sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
  const int stride = ScaleBuffer::stride(width * 6);
  uint8_t* rgb = rgb_.reserve(static_cast<std::size_t>(stride) * height);
  uint8_t* planes[4] = {rgb, nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  if (sws_scale(sws_.get(), f.data, f.linesize, 0, f.height, planes, strides) != height) {
    fail(MediaError::Kind::decodeFailed, "convert picture colour", "");
  }
  for (int y = 0; y < height; ++y) {
    transform_->rgb48ToBgra(reinterpret_cast<const std::uint16_t*>(rgb + static_cast<std::ptrdiff_t>(y) * stride),
                            dst + static_cast<std::ptrdiff_t>(y) * dstStride, width);
  }
}

}  // namespace tessel::av::detail
