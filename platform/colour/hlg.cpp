/*
 * Turns standard-range, PQ and HLG signals of other primaries into HLG with BT.2020 primaries. Two
 * functions do the exact maths for one colour in double precision. The table classes sample them
 * once on an even grid, and their convert methods then only interpolate through the shared lookUp.
 * The standard-range table is filled by its constructor, while the HDR ones come from a factory
 * that keeps one per kind of source. A filled table is never written again.
 */
#include "platform/colour/hlg.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/colour/colour.h"

namespace tessel::colour {
namespace {

constexpr double kSystemGamma = 1.2;
constexpr double kSdrWhite = 203.0 / 1000.0;  // of the HLG reference display's peak
// BT.709 → BT.2020 (linear light, same white).
constexpr double kToBt2020[9] = {0.627404, 0.329283, 0.043313, 0.069097, 0.919540,
                                 0.011362, 0.016391, 0.088013, 0.895595};

// Trilinear lookup in a grid-sized cube of RGB triples; (fr, fg, fb) are grid coordinates.
// Writes the three 16-bit channels of one pixel.
void lookUp(const std::vector<float>& table, int grid, float fr, float fg, float fb, std::uint16_t* rgb) {
  // Blue varies fastest, then green, then red. The loops that fill the tables must keep this
  // order.
  auto at = [&](int x, int y, int z) { return &table[((std::size_t(x) * grid + y) * grid + z) * 3]; };
  // The cell stops at grid - 2 so that its upper neighbour still exists. Full signal gives
  // coordinate 32, which becomes cell 31 with fraction 1 and so reads exactly the last entry.
  const int x = std::min(int(fr), grid - 2), y = std::min(int(fg), grid - 2), z = std::min(int(fb), grid - 2);
  const float dx = fr - x, dy = fg - y, dz = fb - z;
  for (int c = 0; c < 3; ++c) {
    const float c00 = at(x, y, z)[c] * (1 - dx) + at(x + 1, y, z)[c] * dx;
    const float c01 = at(x, y, z + 1)[c] * (1 - dx) + at(x + 1, y, z + 1)[c] * dx;
    const float c10 = at(x, y + 1, z)[c] * (1 - dx) + at(x + 1, y + 1, z)[c] * dx;
    const float c11 = at(x, y + 1, z + 1)[c] * (1 - dx) + at(x + 1, y + 1, z + 1)[c] * dx;
    const float v = (c00 * (1 - dy) + c10 * dy) * (1 - dz) + (c01 * (1 - dy) + c11 * dy) * dz;
    // Clamped before scaling, so the rounded value fits 16 bits and cannot wrap round.
    rgb[c] = std::uint16_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
  }
}

}  // namespace

std::array<double, 3> sdrToHlg(const std::array<double, 3>& srgb) {
  const double r = srgbToLinear(std::clamp(srgb[0], 0.0, 1.0));
  const double g = srgbToLinear(std::clamp(srgb[1], 0.0, 1.0));
  const double b = srgbToLinear(std::clamp(srgb[2], 0.0, 1.0));
  double display[3];
  for (int i = 0; i < 3; ++i) {
    display[i] = kSdrWhite * (kToBt2020[i * 3] * r + kToBt2020[i * 3 + 1] * g + kToBt2020[i * 3 + 2] * b);
  }
  // BT.2020 luminance, so it has to be taken after the matrix. 1 stands for the display's peak.
  const double luminance = 0.2627 * display[0] + 0.6780 * display[1] + 0.0593 * display[2];
  // Display light is scene light times scene luminance^(γ - 1), so going back takes display
  // luminance to the power (1 - γ) / γ = -1/6. White: 0.203^(-1/6) ≈ 1.304, scene light ≈ 0.265,
  // signal ≈ 0.75. Black needs its own case, as zero to a negative power is infinite and 0 times
  // that is NaN.
  const double factor = luminance > 0 ? std::pow(luminance, (1 - kSystemGamma) / kSystemGamma) : 0;
  return {sceneToHlg(display[0] * factor), sceneToHlg(display[1] * factor), sceneToHlg(display[2] * factor)};
}

SdrToHlg::SdrToHlg() : table_(std::size_t(kGrid) * kGrid * kGrid * 3) {
  std::size_t i = 0;
  for (int r = 0; r < kGrid; ++r) {
    for (int g = 0; g < kGrid; ++g) {
      for (int b = 0; b < kGrid; ++b) {
        // Dividing by kGrid - 1 puts the outer grid points exactly on 0 and 1; index 16 is 0.5.
        const auto out = sdrToHlg({double(r) / (kGrid - 1), double(g) / (kGrid - 1), double(b) / (kGrid - 1)});
        table_[i++] = float(out[0]);
        table_[i++] = float(out[1]);
        table_[i++] = float(out[2]);
      }
    }
  }
}

void SdrToHlg::convert(const std::uint8_t* pixels, int step, int r, int g, int b, std::uint16_t* rgba,
                       int count) const {
  constexpr float scale = float(kGrid - 1) / 255.0f;
  for (int p = 0; p < count; ++p, pixels += step, rgba += 4) {
    // A byte of 128 lands at 128 × 32 / 255 ≈ 16.06, just past grid point 16.
    lookUp(table_, kGrid, pixels[r] * scale, pixels[g] * scale, pixels[b] * scale, rgba);
    rgba[3] = 65535;
  }
}

}  // namespace tessel::colour

namespace tessel::colour {

// Every transfer other than HLG takes the PQ path, so the source must already be known to be HDR;
// make checks that first.
std::array<double, 3> hdrToHlg(const Description& source, const std::array<double, 3>& signal) {
  const auto toBt2020 = primariesMatrix(source.primaries, Primaries::bt2020);
  auto matrix = [&](const std::array<double, 3>& v) {
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
      // A colour outside BT.2020 gets a negative channel, which is cut to 0 before the power and
      // the OETF.
      out[i] = std::max(0.0, toBt2020[i * 3] * v[0] + toBt2020[i * 3 + 1] * v[1] + toBt2020[i * 3 + 2] * v[2]);
    }
    return out;
  };
  if (source.transfer == Transfer::hlg) {
    // Both ends are scene light here, so no system gamma is involved.
    const auto scene = matrix({hlgToScene(signal[0]), hlgToScene(signal[1]), hlgToScene(signal[2])});
    return {sceneToHlg(scene[0]), sceneToHlg(scene[1]), sceneToHlg(scene[2])};
  }
  // PQ: display light relative to the 1000 cd/m² peak of the HLG reference display.
  constexpr double kPeak = 1000.0;
  std::array<double, 3> display{};
  for (int i = 0; i < 3; ++i) display[i] = std::min(pqToNits(signal[i]), kPeak) / kPeak;
  display = matrix(display);
  // The matrix can lift a channel slightly above 1 again, so the peak is applied a second time.
  for (double& v : display) v = std::min(v, 1.0);
  const double luminance = 0.2627 * display[0] + 0.6780 * display[1] + 0.0593 * display[2];
  // At luminance 1 the factor is 1, which keeps the peak at full signal.
  const double factor = luminance > 0 ? std::pow(luminance, (1 - kSystemGamma) / kSystemGamma) : 0;
  return {sceneToHlg(display[0] * factor), sceneToHlg(display[1] * factor), sceneToHlg(display[2] * factor)};
}

std::shared_ptr<const HdrToHlg> HdrToHlg::make(const Description& source) {
  if (!source.isHdr()) return nullptr;
  // HLG that does not state its primaries is taken as BT.2020 and left as it is.
  if (source.transfer == Transfer::hlg &&
      (source.primaries == Primaries::bt2020 || source.primaries == Primaries::unspecified)) {
    return nullptr;
  }
  static std::mutex mutex;
  static std::map<std::pair<int, int>, std::shared_ptr<const HdrToHlg>> cache;
  // These two fields are all that hdrToHlg reads from the source, so they identify a table. If it
  // comes to depend on another field, that field belongs in the key too.
  const auto key = std::pair(static_cast<int>(source.primaries), static_cast<int>(source.transfer));
  // Held while a table is built, so the same one is never built twice; other callers of make wait
  // meanwhile.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::shared_ptr<HdrToHlg> made(new HdrToHlg());
  made->table_.resize(std::size_t(kGrid) * kGrid * kGrid * 3);
  std::size_t i = 0;
  for (int r = 0; r < kGrid; ++r) {
    for (int g = 0; g < kGrid; ++g) {
      for (int b = 0; b < kGrid; ++b) {
        const auto out = hdrToHlg(source, {double(r) / (kGrid - 1), double(g) / (kGrid - 1), double(b) / (kGrid - 1)});
        made->table_[i++] = float(out[0]);
        made->table_[i++] = float(out[1]);
        made->table_[i++] = float(out[2]);
      }
    }
  }
  // The cache keeps its own reference, so a table outlives its last user and is reused later.
  cache.emplace(key, made);
  return made;
}

void HdrToHlg::convert(std::uint16_t* rgba, std::size_t count) const {
  constexpr float scale = float(kGrid - 1) / 65535.0f;
  for (std::size_t p = 0; p < count; ++p, rgba += 4) {
    // The three coordinates are passed by value before lookUp writes, which is what makes the
    // in-place conversion work. It writes three channels only, so alpha stays.
    lookUp(table_, kGrid, rgba[0] * scale, rgba[1] * scale, rgba[2] * scale, rgba);
  }
}

}  // namespace tessel::colour
