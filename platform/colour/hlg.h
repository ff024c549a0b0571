// Standard-range pictures placed into an HLG picture (the BT.2408 mapping), for renders that
// keep high dynamic range:
//
//   sRGB / BT.709 signal → linear light (sRGB curve) → BT.2020 primaries → display light
//   with standard-range white at 203 cd/m² on the 1000 cd/m² HLG reference display →
//   inverse OOTF (system γ 1.2 on BT.2020 luminance) → HLG OETF.
//
// Standard-range white lands at 75 % HLG, black at 0. Colours keep their hue; nothing is
// expanded beyond the standard range. `SdrToHlg` runs through a 33³ table with trilinear
// interpolation; it is immutable and may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tessel::colour {

// One exact conversion: R'G'B' in 0...1 → HLG BT.2020 R'G'B' in 0...1.
std::array<double, 3> sdrToHlg(const std::array<double, 3>& srgb);

class SdrToHlg {
 public:
  SdrToHlg();
  // 8-bit R, G, B at the given byte offsets of each `step`-byte pixel → 16-bit R, G, B, A
  // (alpha 65535), `count` pixels.
  void convert(const std::uint8_t* pixels, int step, int r, int g, int b, std::uint16_t* rgba, int count) const;

 private:
  static constexpr int kGrid = 33;
  std::vector<float> table_;  // kGrid³ × 3
};

}  // namespace tessel::colour
