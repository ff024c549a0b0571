// The high-dynamic-range road of the compositor: frames composed as 16-bit RGBA in HLG with
// BT.2020 primaries (the signal, not light), for HEVC Main 10 movies and 10-bit HEIF covers.
//
// HDR clips are read at full depth: HLG ones drawn as they are, PQ ones converted into HLG by
// the BT.2100 conversion (1000 cd/m² peak), so highlights stay above standard-range white.
// HDR stills come the same way (MediaSources::hdrPhoto). Standard-range clips and photos and
// the watermark are placed into HLG by the BT.2408 mapping of platform/colour (standard-range
// white at 75 % HLG). The compositor's loop is compositor.h's, with this road.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/color-compositor.h"
#include "core/engine/deep-canvas.h"
#include "core/engine/watermark.h"
#include "platform/colour/hlg.h"

namespace tessel::core {

// How a movie's frames reach the HLG canvas: HDR ones (HLG, PQ) read at full depth and, where
// they are not already HLG in BT.2020, converted by the colour module's BT.2100 conversion
// (`convert`); standard-range ones through the standard-range reader and placed into HLG.
struct HlgSource {
  bool deep = false;
  std::shared_ptr<const colour::HdrToHlg> convert;
  void apply(std::vector<std::uint16_t>& rgba) const {
    if (convert) convert->convert(rgba.data(), rgba.size() / 4);
  }
};
HlgSource hlgSourceOf(const av::Asset& asset, const av::Track& track);

// Standard-range pictures into HLG; a BGRA picture's alpha comes along (16-bit).
DeepCanvas toHlg(const image::Bitmap& sdr);
DeepCanvas hlgBackground(int width, int height);
void compositeOverHlg(const WatermarkImage& overlay, DeepCanvas& canvas);
void drawDeepStill(DeepCanvas& canvas, const DeepCanvas& picture, const Rect& target, const CropPosition& crop,
                   std::int64_t rotation);

// Where a full-depth HDR picture, still in its own `transfer` (H.273: 18 HLG, 16 PQ), holds
// light above standard-range white: 65535 there, 0 elsewhere. Read from the stored signal, so
// it does not depend on the conversion into HLG.
DeepCanvas highlightMask(const DeepCanvas& picture, int transfer);
// Whether any sample of the picture is at least `level` (0...65535).
bool reaches(const DeepCanvas& picture, std::uint16_t level);
// Whether the luma (BT.2020 weights of the R'G'B' signal) of any pixel is at least `level`;
// with a `mask` of the same size, only among the pixels it marks (at least half way). Luma is
// what a 4:2:0 picture keeps at every pixel, however small the picture.
bool lumaReaches(const DeepCanvas& picture, std::uint16_t level, const DeepCanvas* mask = nullptr);

// Whether a movie's first video track is HDR (and so drawn at full depth).
bool isHdrMovie(const av::Asset& asset);

struct HlgRoad {
  using Canvas = DeepCanvas;
  struct Clip;  // HDR clips at full depth into HLG, others through the standard-range reader

  Canvas background(int width, int height) const { return hlgBackground(width, height); }
  Size stillSize(const ColorVideoSlot& slot) const;
  Canvas scaledStill(const ColorVideoSlot& slot, int width, int height) const;
  static PictureView view(const Canvas& picture) {
    return {reinterpret_cast<const std::uint8_t*>(picture.rgba.data()), picture.width, picture.height,
            std::size_t(picture.width) * 8};
  }
  static void draw(Canvas& canvas, PictureView picture, const SlotPlacement& placement) {
    drawPlacedDeep(canvas.rgba.data(), canvas.width, reinterpret_cast<const std::uint16_t*>(picture.pixels),
                   picture.width, picture.height, placement);
  }
  static void drawOver(Canvas& canvas, PictureView picture, const SlotPlacement& placement) {
    drawPlacedDeepOver(canvas.rgba.data(), canvas.width, reinterpret_cast<const std::uint16_t*>(picture.pixels),
                       picture.width, picture.height, placement);
  }
  static void overlay(const WatermarkImage& watermark, Canvas& canvas) { compositeOverHlg(watermark, canvas); }
};

extern template class Compositor<HlgRoad>;
using HdrCompositor = Compositor<HlgRoad>;

}  // namespace tessel::core
