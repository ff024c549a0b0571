// Colour of pictures on their way into a standard-range (SDR) output: what a source says
// about its colour, and one conversion from it into BT.709 / sRGB 8-bit.
//
// A movie stream or a HEIF still describes itself by code points (primaries, transfer,
// matrix, range); a JPEG or PNG still by an ICC profile. Sources whose primaries are BT.709
// (or the BT.601 sets, which the standard path has always treated alike) and whose transfer
// is a standard-range one need nothing: callers keep their plain path, bit for bit. Anything
// else (BT.2020 or Display P3 primaries, HLG or PQ transfer, a non-sRGB ICC profile) goes
// through a Transform:
//
//   1. decode the source's non-linear R'G'B' (0...1) to display light, relative to the
//      standard-range white (1.0):
//        - standard-range transfers by their display curve (BT.1886 γ 2.4 for the video ones,
//          the sRGB curve, γ 2.2 / 2.8 where the code point says so);
//        - PQ by its EOTF, in cd/m², divided by 203 cd/m² (HDR reference white);
//        - HLG by its inverse OETF and the OOTF of a 1000 cd/m² display (system γ 1.2 on the
//          source's luminance), then divided by 203 cd/m²: 75 % HLG, where standard-range white
//          is placed in HLG, comes back as 1.0;
//   2. 3×3 matrix from the source primaries to BT.709 (Bradford adaptation when the white
//      points differ);
//   3. tone map, HDR sources only: m = max(R, G, B); below the knee k = 0.9 nothing changes;
//      above it the excess is rolled off by an extended Reinhard shoulder that reaches 1.0 at
//      the source's peak (1000 cd/m² for HLG, the mastering peak for PQ when known, else 1000):
//          v = (m − k) / (1 − k),  V = (peak/203 − k) / (1 − k),
//          m' = k + (1 − k) · v (1 + v / V²) / (1 + v)
//      and R, G, B are all scaled by m'/m, so hue and saturation are kept (reference white
//      comes out at 0.95);
//   4. gamut map: a colour with a component below 0 or above 1 gives up chroma at its own
//      Oklab lightness and hue (a space whose lines of constant hue are straight) until it
//      fits BT.709, so only saturation is lost; where moving straight towards the grey of
//      its own luminance in linear light lands nearer in Oklab (at the blue corner, where
//      lines of constant Oklab hue run along the outside of the cube), that is taken;
//   5. encode for the output: the source's own standard-range curve when it had one (only
//      the gamut changes), otherwise BT.1886 (γ 1/2.4) for video and the sRGB curve for stills.
//
// The conversion runs through a 33³ table of step 1–5 results with tetrahedral interpolation
// in fixed point (on average within ΔE2000 0.2 of the exact mapping; a little more where
// far-out colours fold onto the gamut's edge), so a picture costs a few
// table reads per pixel. Transforms are immutable and may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tessel::colour {

// ITU-T H.273 code points: the numbers FFmpeg's AVCOL_* enums and HEIF's nclx boxes carry.
enum class Primaries : int {
  bt709 = 1, unspecified = 2, bt470m = 4, bt470bg = 5, smpte170m = 6, smpte240m = 7, film = 8,
  bt2020 = 9, smpte428 = 10, dciP3 = 11, displayP3 = 12, ebu3213 = 22,
};
enum class Transfer : int {
  bt709 = 1, unspecified = 2, gamma22 = 4, gamma28 = 5, smpte170m = 6, smpte240m = 7, linear = 8,
  iec61966_2_4 = 11, bt1361 = 12, srgb = 13, bt2020_10 = 14, bt2020_12 = 15, pq = 16, hlg = 18,
};
enum class Matrix : int {
  rgb = 0, bt709 = 1, unspecified = 2, fcc = 4, bt470bg = 5, smpte170m = 6, smpte240m = 7,
  bt2020ncl = 9, bt2020cl = 10,
};

// The output's primaries: BT.709 (the standard road), or Display P3 (the lock-screen
// wallpaper), where wide-gamut sources keep colours BT.709 cannot hold and standard-range
// ones are only re-expressed. Everything else (tone map, gamut map, curves) is the same.
enum class Gamut { bt709, displayP3 };

struct Description {
  Primaries primaries = Primaries::unspecified;
  Transfer transfer = Transfer::unspecified;
  Matrix matrix = Matrix::unspecified;
  bool fullRange = false;
  double peakNits = 0;  // mastering or content peak of a PQ source when known, else 0

  // Any code point value is taken; values this module does not know count as unspecified.
  static Description fromCodePoints(int primaries, int transfer, int matrix, bool fullRange);

  bool isHdr() const { return transfer == Transfer::pq || transfer == Transfer::hlg; }
  // False when pictures can go into an output of that gamut (standard range) as they are.
  bool needsConversion(Gamut into = Gamut::bt709) const;
  // "bt2020/hlg/bt2020ncl/limited" and the like, for logs and test messages.
  std::string text() const;
};

// What the output's numbers mean: BT.709 video (BT.1886 display) or sRGB stills. Only matters
// for HDR sources; a standard-range source keeps its own curve.
enum class Output { video, still };

using Rgb = std::array<double, 3>;

class Transform {
 public:
  // Null when the description needs no conversion.
  static std::shared_ptr<const Transform> make(const Description& source, Output output, Gamut into = Gamut::bt709);
  // From an ICC profile (lcms2) into sRGB (or Display P3 with the sRGB curve). Null when the
  // profile is not an RGB profile lcms2 can read, or when it maps every value to itself
  // within rounding (the output's own space under another name).
  static std::shared_ptr<const Transform> fromIcc(std::span<const std::uint8_t> profile, Gamut into = Gamut::bt709);

  // The exact mapping of one non-linear source R'G'B' in 0...1 to output R'G'B' in 0...1:
  // what the table holds at its grid points (for tests and for callers that need floats).
  Rgb map(const Rgb& source) const;

  // Table conversions. Every call is independent; any thread.
  // 16-bit R'G'B' triples (0...65535, interleaved) -> BGRA, alpha 255.
  void rgb48ToBgra(const std::uint16_t* rgb, std::uint8_t* bgra, int count) const;
  // Same as above with 16-bit RGBA quadruples (alpha ignored).
  void rgba64ToBgra(const std::uint16_t* rgba, std::uint8_t* bgra, int count) const;
  // Same as above with the three channels in planes of their own (as a scaler writes them).
  void planar16ToBgra(const std::uint16_t* r, const std::uint16_t* g, const std::uint16_t* b, std::uint8_t* bgra,
                      int count) const;
  // 8-bit pixels in place; `bgr` tells the channel order, `step` is 3 or 4 bytes per pixel
  // (a fourth byte is left alone).
  void convert8(std::uint8_t* pixels, int count, int step, bool bgr) const;

  // For movie frames composed in Y'CbCr: indexed by the source's R'G'B' like make()'s
  // (swscale undoes the source's matrix and range while it scales), it gives BT.709
  // limited-range Y'CbCr. Null when nothing is needed.
  static std::shared_ptr<const Transform> makeYuv(const Description& source);
  // For makeYuv transforms: 16-bit R'G'B' rows (`rgbStride` samples apart) -> 8-bit 4:2:0
  // planes, each chroma sample the mean of its 2 × 2 block's. `width` and `height` are even.
  void rgb48ToYuv420p(const std::uint16_t* rgb, int rgbStride, std::uint8_t* const dst[3], const int dstStrides[3],
                      int width, int height) const;
  // For makeYuv transforms: an 8-bit 4:2:0 picture still in the source's Y'CbCr (matrix and
  // range of `source`), converted in place. Used where the picture has already been scaled
  // plane by plane; `width` and `height` are even.
  void yuv420pInPlace(std::uint8_t* const planes[3], const int strides[3], int width, int height,
                      const Description& source) const;

  static constexpr int kGrid = 33;

 private:
  Transform() = default;
  static std::shared_ptr<const Transform> cached(const Description& source, Output output, bool yuv, Gamut into);
  static std::shared_ptr<const Transform> iccTable(std::span<const std::uint8_t> profile, Gamut into);
  void build();
  // One converted triple, rounded to 8 bits: the table's answer for 16-bit inputs.
  void lookup(unsigned r, unsigned g, unsigned b, std::uint8_t out[3]) const;

  // Step 1–5 parameters.
  int decodeKind_ = 0;        // how step 1 works (see colour.cpp)
  int encodeKind_ = 0;        // how step 5 works
  double gamma_ = 2.4, encodeGamma_ = 2.4;  // power curves of steps 1 and 5
  double lumaR_ = 0, lumaG_ = 0, lumaB_ = 0;  // source luminance weights (HLG OOTF)
  std::array<double, 9> toBt709_{};  // source primaries into the output's (BT.709 or Display P3)
  Gamut gamut_{};
  bool toneMap_ = false;
  double peak_ = 1;           // source peak relative to reference white
  bool yuv_ = false;          // table gives BT.709 Y'CbCr (makeYuv)
  std::shared_ptr<void> icc_; // lcms2 transform into linear BT.709 when made from a profile
  std::vector<std::uint16_t> table_;  // kGrid³ × 4: output × 16 × 255 (R, G, B, unused)
};

// The named curves, for tests and the engine's own use. Signals and light are 0...1 unless
// said otherwise.
double pqToNits(double signal);          // SMPTE ST 2084 EOTF, cd/m²
double nitsToPq(double nits);
double hlgToScene(double signal);        // BT.2100 HLG inverse OETF
double sceneToHlg(double light);
double srgbToLinear(double signal);
double linearToSrgb(double light);
// The shoulder of step 3 on m (relative to reference white) for a source peak.
double toneCurve(double m, double peak);

// Linear-light RGB of one set of primaries into another (Bradford adaptation when the white
// points differ), row-major 3×3. Unknown primaries count as BT.709.
std::array<double, 9> primariesMatrix(Primaries from, Primaries to);

// CIE ΔE2000 between two sRGB/BT.709-coded 8-bit colours decoded with `gamma` (2.4 for
// video, 0 for the sRGB curve); used by tests to judge colours as a viewer would.
double deltaE2000(const std::array<double, 3>& a, const std::array<double, 3>& b, double gamma);

}  // namespace tessel::colour
