#include "core/engine/hdr-compositor.h"

#include <algorithm>
#include <cstring>

#include "core/model/core-error.h"
#include "platform/av/deep-frame-reader.h"
#include "platform/av/frame-reader.h"
#include "platform/av/pixels.h"
#include "platform/av/video-color.h"
#include "platform/colour/colour.h"
#include "platform/colour/hlg.h"

namespace tessel::core {
namespace {

const colour::SdrToHlg& sdrToHlg() {
  static const colour::SdrToHlg table;
  return table;
}

const av::Track* trackOf(const ClipSource& source) {
  for (const av::Track& t : source.asset.tracks()) {
    if (t.index == source.trackIndex) return &t;
  }
  return nullptr;
}

}  // namespace

DeepCanvas toHlg(const image::Bitmap& sdr) {
  DeepCanvas out{sdr.width, sdr.height, std::vector<std::uint16_t>(std::size_t(sdr.width) * sdr.height * 4)};
  const int step = sdr.bytesPerPixel();
  const bool bgra = sdr.format == image::PixelFormat::bgra;
  for (int y = 0; y < sdr.height; ++y) {
    sdrToHlg().convert(sdr.pixels.data() + std::size_t(y) * sdr.stride(), step, bgra ? 2 : 0, 1, bgra ? 0 : 2,
                       out.rgba.data() + std::size_t(y) * sdr.width * 4, sdr.width);
  }
  return out;
}

DeepCanvas hlgBackground(int width, int height) { return toHlg(backgroundCanvas(width, height)); }

void compositeOverHlg(const WatermarkImage& overlay, DeepCanvas& canvas) {
  for (int y = 0; y < overlay.height && y < canvas.height; ++y) {
    const std::uint8_t* src = overlay.pixels.data() + std::size_t(y) * overlay.stride;
    std::uint16_t* dst = canvas.rgba.data() + std::size_t(y) * canvas.width * 4;
    for (int x = 0; x < overlay.width && x < canvas.width; ++x, src += 4, dst += 4) {
      const unsigned alpha = src[3];
      if (alpha == 0) continue;
      // The overlay's own colour (un-premultiplied), placed into HLG, then blended.
      std::uint8_t colour[3];
      for (int c = 0; c < 3; ++c) colour[c] = std::uint8_t(std::min(255u, (src[c] * 255u + alpha / 2) / alpha));
      std::uint16_t hlg[4];
      sdrToHlg().convert(colour, 3, 2, 1, 0, hlg, 1);
      const double a = alpha / 255.0;
      for (int c = 0; c < 3; ++c) dst[c] = std::uint16_t(hlg[c] * a + dst[c] * (1 - a) + 0.5);
    }
  }
}

void drawDeepStill(DeepCanvas& canvas, const DeepCanvas& picture, const Rect& target, const CropPosition& crop,
                   std::int64_t rotation) {
  const SlotPlacement p = placeInSlot(Size{double(picture.width), double(picture.height)}, target, crop, rotation,
                                      canvas.width, canvas.height);
  if (p.scaledWidth == picture.width && p.scaledHeight == picture.height) {
    drawPlacedDeep(canvas.rgba.data(), canvas.width, picture.rgba.data(), picture.width, picture.height, p);
    return;
  }
  std::vector<std::uint16_t> scaled(std::size_t(p.scaledWidth) * p.scaledHeight * 4);
  av::scaleRgba64(picture.rgba.data(), picture.width, picture.height, picture.width * 8, scaled.data(), p.scaledWidth,
                  p.scaledHeight, p.scaledWidth * 8);
  drawPlacedDeep(canvas.rgba.data(), canvas.width, scaled.data(), p.scaledWidth, p.scaledHeight, p);
}

HlgSource hlgSourceOf(const av::Asset& asset, const av::Track& track) {
  const av::VideoColor colour = av::videoColorOf(asset, track);
  HlgSource source;
  source.deep = colour.isHDR();
  if (source.deep) {
    source.convert = colour::HdrToHlg::make(
        colour::Description::fromCodePoints(colour.primaries, colour.transfer, colour.matrix, colour.fullRange));
  }
  return source;
}

DeepCanvas highlightMask(const DeepCanvas& picture, int transfer) {
  // A little above standard-range white (75 % HLG, 203 cd/m² in PQ), clear of coding noise.
  const double threshold = transfer == static_cast<int>(colour::Transfer::pq) ? colour::nitsToPq(230) : 0.77;
  const auto level = std::uint16_t(threshold * 65535);
  DeepCanvas mask{picture.width, picture.height, std::vector<std::uint16_t>(picture.rgba.size(), 0)};
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    const bool bright = std::max({picture.rgba[i], picture.rgba[i + 1], picture.rgba[i + 2]}) > level;
    mask.rgba[i] = mask.rgba[i + 1] = mask.rgba[i + 2] = bright ? 65535 : 0;
    mask.rgba[i + 3] = 65535;
  }
  return mask;
}

bool reaches(const DeepCanvas& picture, std::uint16_t level) {
  for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
    if (std::max({picture.rgba[i], picture.rgba[i + 1], picture.rgba[i + 2]}) >= level) return true;
  }
  return false;
}

bool isHdrMovie(const av::Asset& asset) {
  const av::Track* track = asset.firstTrack(av::MediaType::video);
  return track && av::videoColorOf(asset, *track).isHDR();
}

// A clip's frames in output order at their drawn size: HDR ones at full depth (into HLG),
// others through the standard-range reader and placed into HLG.
struct HdrCompositor::Clip {
  ClipSource source;
  bool deep = false;
  HlgSource hlg;
  std::optional<av::DeepFrameReader> deepReader;
  std::optional<av::FrameReader> reader;
  av::DeepFrame current, next;
  av::VideoFrame sdrCurrent, sdrNext;
  bool hasNext = false;
  DeepCanvas converted;
  bool convertedCurrent = false;

  void open(int width, int height) {
    const av::Track* track = trackOf(source);
    if (!track) throw TesselCoreError::renderFailed("合成时缺少视频帧");
    hlg = hlgSourceOf(source.asset, *track);
    deep = hlg.deep;
    av::FrameReaderOptions options;
    options.applyPreferredTransform = true;
    options.outputWidth = width;
    options.outputHeight = height;
    const av::TimeRange range{source.sourceStart, source.segment};
    bool first = false;
    if (deep) {
      deepReader.emplace(source.asset, *track, range, options);
      first = readDeep(current);
      if (first) hasNext = readDeep(next);
    } else {
      reader.emplace(source.asset, *track, range, options);
      first = reader->read(sdrCurrent);
      if (first) hasNext = reader->read(sdrNext);
    }
    if (!first) throw TesselCoreError::renderFailed("合成时缺少视频帧");
  }

  bool readDeep(av::DeepFrame& frame) {
    if (!deepReader->read(frame)) return false;
    hlg.apply(frame.rgba);
    return true;
  }

  // The frame on display at `time`: pixels, width and height.
  const std::uint16_t* at(av::MediaTime time, int& width, int& height) {
    const av::MediaTime wanted = source.sourceStart + time;
    if (deep) {
      while (hasNext && next.presentationTime <= wanted) {
        std::swap(current, next);
        hasNext = readDeep(next);
      }
      width = current.width;
      height = current.height;
      return current.rgba.data();
    }
    while (hasNext && sdrNext.presentationTime <= wanted) {
      std::swap(sdrCurrent, sdrNext);
      hasNext = reader->read(sdrNext);
      convertedCurrent = false;
    }
    if (!convertedCurrent) {
      image::Bitmap view;
      view.width = sdrCurrent.width;
      view.height = sdrCurrent.height;
      view.format = image::PixelFormat::bgra;
      view.pixels = sdrCurrent.pixels;
      converted = toHlg(view);
      convertedCurrent = true;
    }
    width = converted.width;
    height = converted.height;
    return converted.rgba.data();
  }
};

HdrCompositor::HdrCompositor(int width, int height, std::vector<ColorVideoSlot> slots, std::vector<ClipSource> clips,
                             std::optional<WatermarkImage> watermark)
    : slots_(std::move(slots)), watermark_(std::move(watermark)) {
  background_ = hlgBackground(width, height);
  canvas_ = background_;
  for (ClipSource& source : clips) {
    auto clip = std::make_unique<Clip>();
    clip->source = std::move(source);
    clips_.push_back(std::move(clip));
  }
  for (const ColorVideoSlot& slot : slots_) {
    Prepared prepared;
    if (slot.image || slot.deepImage) {
      const DeepCanvas still = slot.deepImage ? *slot.deepImage : toHlg(*slot.image);
      prepared.placement = placeInSlot(Size{double(still.width), double(still.height)}, slot.target, slot.crop,
                                       slot.rotation, width, height);
      prepared.still.width = prepared.placement.scaledWidth;
      prepared.still.height = prepared.placement.scaledHeight;
      prepared.still.rgba.resize(std::size_t(prepared.still.width) * prepared.still.height * 4);
      av::scaleRgba64(still.rgba.data(), still.width, still.height, still.width * 8, prepared.still.rgba.data(),
                      prepared.still.width, prepared.still.height, prepared.still.width * 8);
    } else {
      if (!slot.clip || *slot.clip >= clips_.size()) throw TesselCoreError::renderFailed("合成时缺少视频帧");
      Clip& clip = *clips_[*slot.clip];
      const av::Track* track = trackOf(clip.source);
      if (!track) throw TesselCoreError::renderFailed("合成时缺少视频帧");
      const av::Size upright = av::displayedSize(track->naturalSize, track->preferredTransform);
      prepared.placement = placeInSlot(Size{upright.width, upright.height}, slot.target, slot.crop, slot.rotation,
                                       width, height);
      clip.open(prepared.placement.scaledWidth, prepared.placement.scaledHeight);
    }
    prepared_.push_back(std::move(prepared));
  }
}

HdrCompositor::~HdrCompositor() = default;

const DeepCanvas& HdrCompositor::compose(av::MediaTime time) {
  std::memcpy(canvas_.rgba.data(), background_.rgba.data(), canvas_.rgba.size() * sizeof(std::uint16_t));
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Prepared& prepared = prepared_[i];
    if (slots_[i].image || slots_[i].deepImage) {
      drawPlacedDeep(canvas_.rgba.data(), canvas_.width, prepared.still.rgba.data(), prepared.still.width,
                     prepared.still.height, prepared.placement);
    } else {
      int w = 0, h = 0;
      const std::uint16_t* pixels = clips_[*slots_[i].clip]->at(time, w, h);
      drawPlacedDeep(canvas_.rgba.data(), canvas_.width, pixels, w, h, prepared.placement);
    }
  }
  if (watermark_) compositeOverHlg(*watermark_, canvas_);
  return canvas_;
}

}  // namespace tessel::core
