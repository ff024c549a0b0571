// The high-dynamic-range road of the compositor: frames composed as 16-bit RGBA in HLG with
// BT.2020 primaries (the signal, not light), for HEVC Main 10 movies and 10-bit HEIF covers.
//
// HLG clips are read at full depth and drawn as they are. Every other source (standard-range
// clips and photos, PQ clips, which the movie layer brings into standard range first) and the
// watermark are placed into HLG by the BT.2408 mapping of platform/colour (standard-range
// white at 75 % HLG). Geometry, timing and slot order are those of ColorCompositor.
// One compositor per thread; compose() with times that do not go back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/engine/color-compositor.h"
#include "core/engine/watermark.h"

namespace tessel::core {

struct DeepCanvas {
  int width = 0;
  int height = 0;
  std::vector<std::uint16_t> rgba;  // R, G, B, A per pixel, rows without padding
};

// Standard-range pictures into HLG.
DeepCanvas toHlg(const image::Bitmap& sdr);
DeepCanvas hlgBackground(int width, int height);
void compositeOverHlg(const WatermarkImage& overlay, DeepCanvas& canvas);
void drawDeepStill(DeepCanvas& canvas, const DeepCanvas& picture, const Rect& target, const CropPosition& crop,
                   std::int64_t rotation);

// Whether a movie's first video track is HLG (and so drawn at full depth).
bool isHlgMovie(const av::Asset& asset);

class HdrCompositor {
 public:
  HdrCompositor(int width, int height, std::vector<ColorVideoSlot> slots, std::vector<ClipSource> clips,
                std::optional<WatermarkImage> watermark);
  ~HdrCompositor();
  HdrCompositor(const HdrCompositor&) = delete;
  HdrCompositor& operator=(const HdrCompositor&) = delete;

  const DeepCanvas& compose(av::MediaTime time);

 private:
  struct Clip;
  struct Prepared {
    SlotPlacement placement;
    DeepCanvas still;
  };
  std::vector<ColorVideoSlot> slots_;
  std::vector<std::unique_ptr<Clip>> clips_;
  std::vector<Prepared> prepared_;
  std::optional<WatermarkImage> watermark_;
  DeepCanvas background_;
  DeepCanvas canvas_;
};

}  // namespace tessel::core
