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
#include <cstddef>
#include <cstdint>
#include <memory>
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

namespace tessel::colour {

struct Description;

// HDR pictures of another kind placed into HLG with BT.2020 primaries, keeping their range
// (renders that keep high dynamic range):
//   PQ by the BT.2100 PQ-to-HLG conversion for a 1000 cd/m² display: EOTF → display light,
//   clipped at 1000 cd/m² and taken relative to it → BT.2020 primaries → inverse OOTF
//   (system γ 1.2 on BT.2020 luminance) → HLG OETF. 203 cd/m² lands at 75 % HLG, 1000 at 100 %.
//   HLG with other primaries: inverse OETF → scene light → BT.2020 → OETF.
// The exact mapping of one R'G'B' signal (0...1) of `source`.
std::array<double, 3> hdrToHlg(const Description& source, const std::array<double, 3>& signal);

class HdrToHlg {
 public:
  // Null when nothing is to be done: the source is HLG with BT.2020 primaries, or not HDR.
  // Tables are shared between callers with the same source.
  static std::shared_ptr<const HdrToHlg> make(const Description& source);
  // 16-bit R, G, B, A pixels (full-range signal), converted in place; alpha left alone.
  void convert(std::uint16_t* rgba, std::size_t count) const;

 private:
  static constexpr int kGrid = 33;
  std::vector<float> table_;  // kGrid³ × 3
};

}  // namespace tessel::colour
