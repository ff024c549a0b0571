/*
 * Converts pictures from the colour space they were coded in to BT.709 or Display P3. A source
 * description or an ICC profile becomes a Transform, whose build() runs the slow, exact map() once
 * per point of a 33×33×33 grid; the pixel routines then only interpolate in that table through
 * lookup() or its AVX2 twins. map() works in a fixed order: decode to linear light, change
 * primaries, tone map, fit the gamut, encode. Finished tables are shared through mutex-guarded
 * caches, and a null Transform means there is nothing to convert. The free functions at the start
 * and end supply the curves, matrices and colour difference behind this.
 */
#include "platform/colour/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessel::colour {

namespace {

// HDR reference white and the HLG display the OOTF is taken for.
constexpr double kReferenceWhiteNits = 203.0;
// These two set HLG's peak: 1000 / 203 ≈ 4.93 in the units of map(), where 1.0 is reference white.
// The 1000 nits also stand in for a PQ source that states no peak.
constexpr double kHlgDisplayNits = 1000.0;
constexpr double kHlgSystemGamma = 1.2;
// Linear level up to which the tone curve changes nothing; just the highlights above it are
// compressed.
constexpr double kKnee = 0.9;

// Stored in Transform's decodeKind_ and encodeKind_. In map(), decodeGamma has no case of its own
// and is handled by the default branch, so a new kind added here without a case would decode as a
// plain power curve.
enum Decode { decodeGamma, decodeSrgb, decodePq, decodeHlg, decodeIcc };
enum Encode { encodeGamma, encodeSrgb };

struct Chromaticities {
  // CIE xy coordinates of red, green, blue and white, in the order the braced lists below rely on.
  double rx, ry, gx, gy, bx, by, wx, wy;
};

constexpr Chromaticities kBt709{0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};

// Returns false for a code it does not know and leaves out untouched, so a caller has to supply
// its own fallback; those below take kBt709. Unspecified primaries count as known and mean BT.709.
bool chromaticitiesOf(Primaries p, Chromaticities& out) {
  switch (p) {
    case Primaries::bt709:
    case Primaries::unspecified: out = kBt709; return true;
    case Primaries::bt470m: out = {0.67, 0.33, 0.21, 0.71, 0.14, 0.08, 0.310, 0.316}; return true;
    case Primaries::bt470bg: out = {0.64, 0.33, 0.29, 0.60, 0.15, 0.06, 0.3127, 0.3290}; return true;
    case Primaries::smpte170m:
    case Primaries::smpte240m: out = {0.630, 0.340, 0.310, 0.595, 0.155, 0.070, 0.3127, 0.3290}; return true;
    case Primaries::film: out = {0.681, 0.319, 0.243, 0.692, 0.145, 0.049, 0.310, 0.316}; return true;
    case Primaries::bt2020: out = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290}; return true;
    case Primaries::dciP3: out = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351}; return true;
    case Primaries::displayP3: out = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290}; return true;
    case Primaries::ebu3213: out = {0.630, 0.340, 0.295, 0.605, 0.155, 0.077, 0.3127, 0.3290}; return true;
    default: return false;
  }
}

using Mat = std::array<double, 9>;

// Matrices are row-major, and the product applies b first, then a. Chains such as invert(X) ·
// adaptation · rgbToXyz therefore read from right to left.
Mat multiply(const Mat& a, const Mat& b) {
  Mat r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
  return r;
}

// Cofactors divided by the determinant. Nothing tests for a zero determinant, so the matrix has to
// be invertible; primaries that form a real triangle give one that is.
Mat invert(const Mat& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  return {A / det, -(b * i - c * h) / det, (b * f - c * e) / det,
          B / det, (a * i - c * g) / det,  -(a * f - c * d) / det,
          C / det, -(a * h - b * g) / det, (a * e - b * d) / det};
}

Rgb transformed(const Mat& m, const Rgb& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// XYZ of a chromaticity scaled to Y = 1, which needs y ≠ 0. D65 (0.3127, 0.3290) gives about
// (0.9505, 1, 1.0891).
Rgb xyzOf(double x, double y) { return {x / y, 1.0, (1 - x - y) / y}; }

// Linear RGB -> CIE XYZ for a set of primaries, white at Y = 1.
Mat rgbToXyz(const Chromaticities& c) {
  const Rgb r = xyzOf(c.rx, c.ry), g = xyzOf(c.gx, c.gy), b = xyzOf(c.bx, c.by), w = xyzOf(c.wx, c.wy);
  const Mat m{r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
  // The columns of m have the right direction but arbitrary strength. Solving m · s = white gives
  // the gain of each primary that makes RGB (1, 1, 1) land exactly on the white point. The middle
  // row of the result then holds the luminance weights, which cached() and displayP3Gamut() read
  // from it.
  const Rgb s = transformed(invert(m), w);
  return {m[0] * s[0], m[1] * s[1], m[2] * s[2], m[3] * s[0], m[4] * s[1], m[5] * s[2],
          m[6] * s[0], m[7] * s[1], m[8] * s[2]};
}

// Bradford adaptation from one white to another.
Mat adaptation(const Chromaticities& from, const Chromaticities& to) {
  // Equal whites skip the arithmetic and give an exact identity. Of the sets above, bt470m, film
  // and dciP3 have a white other than D65 and go on to the scaling.
  if (std::abs(from.wx - to.wx) < 1e-6 && std::abs(from.wy - to.wy) < 1e-6) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Mat bradford{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
  const Rgb a = transformed(bradford, xyzOf(from.wx, from.wy)), b = transformed(bradford, xyzOf(to.wx, to.wy));
  const Mat scale{b[0] / a[0], 0, 0, 0, b[1] / a[1], 0, 0, 0, b[2] / a[2]};
  // Goes into Bradford's cone-like responses, scales each by the ratio of the two whites, and
  // comes back, so the source's white lands on the target's white and neutral greys stay neutral.
  return multiply(invert(bradford), multiply(scale, bradford));
}

Mat primariesToBt709(const Chromaticities& source) {
  return multiply(invert(rgbToXyz(kBt709)), multiply(adaptation(source, kBt709), rgbToXyz(source)));
}

// The exponent is used twice: map() decodes with it, and for an SDR source cached() also encodes
// with it. PQ, HLG and sRGB have their own cases in cached() and don't come here.
double gammaOf(Transfer t) {
  switch (t) {
    case Transfer::gamma22: return 2.2;
    case Transfer::gamma28: return 2.8;
    case Transfer::linear: return 1.0;
    default: return 2.4;  // BT.1886, the display of every video transfer
  }
}

// Oklab from linear BT.709 and back: a space where lines of constant hue are straight, so
// lowering chroma there keeps the hue a viewer sees (in linear RGB, blues would turn purple).
Rgb toOklab(const Rgb& c) {
  // The cube root is defined for negative numbers, so colours outside BT.709, which have negative
  // components, still get a usable Oklab position where std::pow would give NaN.
  const double l = std::cbrt(0.4122214708 * c[0] + 0.5363325363 * c[1] + 0.0514459929 * c[2]);
  const double m = std::cbrt(0.2119034982 * c[0] + 0.6806995451 * c[1] + 0.1073969566 * c[2]);
  const double s = std::cbrt(0.0883024619 * c[0] + 0.2817188376 * c[1] + 0.6299787005 * c[2]);
  return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s, 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
          0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

Rgb fromOklab(const Rgb& lab) {
  // Undoes toOklab() step by step: cubing reverses the cube root, and the result may lie outside
  // 0...1, which is what fitGamut() tests for.
  const double l = lab[0] + 0.3963377774 * lab[1] + 0.2158037573 * lab[2];
  const double m = lab[0] - 0.1055613458 * lab[1] - 0.0638541728 * lab[2];
  const double s = lab[0] - 0.0894841775 * lab[1] - 1.2914855480 * lab[2];
  const double l3 = l * l * l, m3 = m * m * m, s3 = s * s * s;
  return {4.0767416621 * l3 - 3.3077115913 * m3 + 0.2309699292 * s3, -1.2684380046 * l3 + 2.6097574011 * m3 - 0.3413193965 * s3,
          -0.0041960863 * l3 - 0.7034186147 * m3 + 1.7076147010 * s3};
}

// A little slack: near the blue corner the line of constant hue runs just outside the cube,
// and what is left over is clamped away.
bool inside(const Rgb& c, double e) {
  return c[0] >= -e && c[1] >= -e && c[2] >= -e && c[0] <= 1 + e && c[1] <= 1 + e && c[2] <= 1 + e;
}

// A colour outside BT.709 either loses chroma at its own Oklab lightness and hue until it
// fits, or moves in linear light straight towards the grey of its own luminance (smooth at
// the blue corner, where lines of constant Oklab hue run along the outside of the cube); of
// the two, the one nearer the colour in Oklab is taken.
// The output's primaries: BT.709 itself, or Display P3 (linear light either way); Oklab is
// reached through linear BT.709, where its matrices are defined.
struct OutputGamut {
  // When set, lab() and rgb() skip the two matrices. Otherwise fromBt709 and toBt709 must be
  // inverses of each other, or a colour would shift on its way through Oklab and back.
  bool bt709 = true;
  Mat fromBt709{1, 0, 0, 0, 1, 0, 0, 0, 1}, toBt709{1, 0, 0, 0, 1, 0, 0, 0, 1};
  double lr = 0.2126, lg = 0.7152, lb = 0.0722;  // luminance weights
  Rgb lab(const Rgb& c) const { return toOklab(bt709 ? c : transformed(toBt709, c)); }
  Rgb rgb(const Rgb& lab) const { return bt709 ? fromOklab(lab) : transformed(fromBt709, fromOklab(lab)); }
};

Rgb fitGamut(const Rgb& c, const OutputGamut& g) {
  // A colour that already fits is returned bit for bit, so the fitting can't disturb ordinary
  // colours; the tiny slack absorbs matrix rounding.
  if (inside(c, 1e-9)) return c;
  const Rgb lab = g.lab(c);
  // At these lightnesses the only fitting colour is black or white, so the search is skipped.
  if (lab[0] <= 0) return {0, 0, 0};
  if (lab[0] >= 1) return {1, 1, 1};
  // Bisection on the share of chroma to keep. lo is a share known to fit, starting at 0 (the grey
  // of that lightness), and hi one taken not to fit; 24 halvings narrow the gap to about 6e-8. lo
  // is used afterwards because it is the fitting side.
  double lo = 0, hi = 1;
  for (int i = 0; i < 24; ++i) {
    const double mid = (lo + hi) / 2;
    (inside(g.rgb({lab[0], lab[1] * mid, lab[2] * mid}), 0.002) ? lo : hi) = mid;
  }
  Rgb byHue = g.rgb({lab[0], lab[1] * lo, lab[2] * lo});
  for (double& v : byHue) v = std::clamp(v, 0.0, 1.0);

  const double y = g.lr * c[0] + g.lg * c[1] + g.lb * c[2];
  // Without a luminance strictly between black and white there is no grey inside the cube to move
  // towards, so the second candidate does not exist.
  if (y <= 0 || y >= 1) return byHue;
  // t is the largest step from grey y towards the colour at which each channel stays within 0...1.
  // With y = 0.2 and a channel at −0.1, t = 0.2 / 0.3 ≈ 0.667, which puts that channel exactly at
  // 0; the channel needing the smallest step decides for all three.
  double t = 1;
  for (double v : c) {
    if (v < 0) t = std::min(t, y / (y - v));
    if (v > 1) t = std::min(t, (1 - y) / (v - y));
  }
  Rgb byLight;
  for (int i = 0; i < 3; ++i) byLight[i] = std::clamp(y + t * (c[i] - y), 0.0, 1.0);

  // Plain Euclidean distance in Oklab to the original colour, so lightness, chroma and hue errors
  // are weighed together. On a tie the candidate that keeps the hue wins.
  const auto distance = [&](const Rgb& candidate) {
    const Rgb o = g.lab(candidate);
    return std::hypot(o[0] - lab[0], o[1] - lab[1], o[2] - lab[2]);
  };
  return distance(byHue) <= distance(byLight) ? byHue : byLight;
}

const OutputGamut& displayP3Gamut() {
  // Built on the first call and shared from then on; C++ makes the initialisation of a local
  // static safe when several threads arrive together.
  static const OutputGamut g = [] {
    OutputGamut p;
    p.bt709 = false;
    Chromaticities c;
    chromaticitiesOf(Primaries::displayP3, c);
    // No white adaptation is needed here, since Display P3 and BT.709 share the D65 white. The
    // luminance weights below come from the Y row of P3's own matrix, because fitGamut() receives
    // P3 values.
    p.fromBt709 = multiply(invert(rgbToXyz(c)), rgbToXyz(kBt709));
    p.toBt709 = invert(p.fromBt709);
    const Mat toXyz = rgbToXyz(c);
    p.lr = toXyz[3], p.lg = toXyz[4], p.lb = toXyz[5];
    return p;
  }();
  return g;
}

// lcms2 hands out its transforms and profiles as untyped handles, so these two deleters tell the
// smart pointers which lcms2 call releases which.
struct IccDeleter {
  void operator()(void* t) const { cmsDeleteTransform(static_cast<cmsHTRANSFORM>(t)); }
};
struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(static_cast<cmsHPROFILE>(p)); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// Linear-light BT.709 / D65, the space ICC sources are brought into.
Profile linearBt709Profile() {
  const cmsCIExyY white{kBt709.wx, kBt709.wy, 1.0};
  const cmsCIExyYTRIPLE primaries{{kBt709.rx, kBt709.ry, 1.0}, {kBt709.gx, kBt709.gy, 1.0}, {kBt709.bx, kBt709.by, 1.0}};
  // One linear curve serves all three channels and is therefore freed just once, after the profile
  // has been created from it.
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  // May be null when lcms2 fails; iccTable() tests for that before using it.
  Profile p(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(linear);
  return p;
}

}  // namespace

// The PQ curve from signal to absolute luminance. Signal 0 makes p − c1 negative, which std::max
// turns into 0 nits; signal 1 gives (1 − c1) / (c2 − c3) = 1 and so 10000 nits. Input outside
// 0...1 is clamped.
double pqToNits(double signal) {
  constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                   c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(std::clamp(signal, 0.0, 1.0), 1 / m2);
  return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// Inverse of pqToNits(), with luminance clamped to 0...10000 nits. At 0 nits it returns c1 to the
// power m2, about 7e-7 and not an exact zero; at 10000 it returns 1.
double nitsToPq(double nits) {
  constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32,
                   c3 = 2392.0 / 4096 * 32;
  const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), m1);
  return std::pow((c1 + c2 * y) / (1 + c3 * y), m2);
}

namespace {
constexpr double kHlgA = 0.17883277, kHlgB = 1 - 4 * kHlgA, kHlgC = 0.55991073;
}

// The two branches meet at 0.5, where both give 1/12. map() uses its own copy of this curve
// because the clamp here would cut off signals above 1.
double hlgToScene(double v) {
  v = std::clamp(v, 0.0, 1.0);
  if (v <= 0.5) return v * v / 3;
  return (std::exp((v - kHlgC) / kHlgA) + kHlgB) / 12;
}

// Inverse of hlgToScene(); the switch at 1/12 matches the signal 0.5 there, since √(3/12) = 0.5.
double sceneToHlg(double e) {
  e = std::clamp(e, 0.0, 1.0);
  if (e <= 1.0 / 12) return std::sqrt(3 * e);
  return kHlgA * std::log(12 * e - kHlgB) + kHlgC;
}

double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double linearToSrgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

// Compresses highlights so that peak lands on 1. v and V are the level and the peak measured from
// the knee in units of 1 − kKnee; the curve leaves the knee with slope 1, so there is no visible
// bend. With peak 4.93, a level of 1.0 has v = 1 and becomes about 0.95, while 4.93 itself becomes
// 1. Levels beyond the peak are held at 1.
double toneCurve(double m, double peak) {
  if (m <= kKnee) return m;
  // With no headroom above white there is nothing to compress, so the level is merely clipped.
  if (peak <= 1) return std::min(m, 1.0);
  const double v = (m - kKnee) / (1 - kKnee), V = (peak - kKnee) / (1 - kKnee);
  return std::min(kKnee + (1 - kKnee) * v * (1 + v / (V * V)) / (1 + v), 1.0);
}

// Linear RGB from one set of primaries to another, white adapted. Unknown codes on either side
// count as BT.709, so a bad code never leaves a or b unset.
std::array<double, 9> primariesMatrix(Primaries from, Primaries to) {
  Chromaticities a, b;
  if (!chromaticitiesOf(from, a)) a = kBt709;
  if (!chromaticitiesOf(to, b)) b = kBt709;
  return multiply(invert(rgbToXyz(b)), multiply(adaptation(a, b), rgbToXyz(a)));
}

// The numbers are cast without a check. A code that has no case of its own ends in the default
// branches further down: BT.709 primaries and a 2.4 gamma.
Description Description::fromCodePoints(int primaries, int transfer, int matrix, bool fullRange) {
  Description d;
  d.primaries = static_cast<Primaries>(primaries);
  d.transfer = static_cast<Transfer>(transfer);
  d.matrix = static_cast<Matrix>(matrix);
  d.fullRange = fullRange;
  return d;
}

// Decides whether cached() builds a table at all. Into Display P3, anything but SDR material
// already in P3 is converted, unspecified primaries included. Into BT.709, SDR sources are
// converted just for the three wide sets named here; bt470bg or smpte170m, for example, pass
// unchanged.
bool Description::needsConversion(Gamut into) const {
  if (into == Gamut::displayP3) return isHdr() || primaries != Primaries::displayP3;
  return isHdr() || primaries == Primaries::bt2020 || primaries == Primaries::dciP3 ||
         primaries == Primaries::displayP3;
}

// Codes without a name in the lists are printed as numbers. A limited-range PQ source with codes
// 9, 16 and 9 reads "bt2020/pq/bt2020ncl/limited".
std::string Description::text() const {
  auto name = [](auto v, std::initializer_list<std::pair<int, const char*>> names) -> std::string {
    for (const auto& [k, n] : names)
      if (k == static_cast<int>(v)) return n;
    return std::to_string(static_cast<int>(v));
  };
  return fmt::format("{}/{}/{}/{}",
                     name(primaries, {{1, "bt709"}, {2, "unspecified"}, {5, "bt470bg"}, {6, "smpte170m"},
                                      {9, "bt2020"}, {11, "dci-p3"}, {12, "display-p3"}}),
                     name(transfer, {{1, "bt709"}, {2, "unspecified"}, {6, "smpte170m"}, {8, "linear"}, {13, "srgb"},
                                     {14, "bt2020-10"}, {15, "bt2020-12"}, {16, "pq"}, {18, "hlg"}}),
                     name(matrix, {{0, "rgb"}, {1, "bt709"}, {2, "unspecified"}, {5, "bt470bg"}, {6, "smpte170m"},
                                   {9, "bt2020ncl"}, {10, "bt2020cl"}}),
                     fullRange ? "full" : "limited");
}

// Gives a table of R'G'B' entries, for the routines that write BGRA or RGB. Null means the pixels
// can be used as they are.
std::shared_ptr<const Transform> Transform::make(const Description& source, Output output, Gamut into) {
  return cached(source, output, false, into);
}

// Gives a table whose entries are BT.709 limited-range Y'CbCr, as yuv420pInPlace() and
// rgb48ToYuv420p() need; a table from make() would put R'G'B' codes into their planes.
std::shared_ptr<const Transform> Transform::makeYuv(const Description& source) {
  return cached(source, Output::video, true, Gamut::bt709);
}

std::shared_ptr<const Transform> Transform::cached(const Description& source, Output output, bool yuv, Gamut into) {
  if (!source.needsConversion(into)) return nullptr;
  // Pictures of one source share a table: a collage asks for the same one every frame.
  static std::mutex mutex;
  static std::map<std::tuple<int, int, double, int, int, int, bool>, std::shared_ptr<const Transform>> cache;
  // The peak counts only for PQ, the one transfer that reads it, so a stray value on another
  // source does not split the cache. Matrix and range are left out because they don't affect the
  // table: yuv420pInPlace() takes them from the description on each call.
  const auto key = std::tuple(static_cast<int>(source.primaries), static_cast<int>(source.transfer),
                              source.transfer == Transfer::pq ? source.peakNits : 0.0, static_cast<int>(output),
                              static_cast<int>(into), 0, yuv);
  // Held until the table is built, so two threads asking for the same source build it once. The
  // price is that requests for other sources wait too.
  std::lock_guard lock(mutex);
  if (auto it = cache.find(key); it != cache.end()) return it->second;

  std::shared_ptr<Transform> t(new Transform());
  t->yuv_ = yuv;

  Chromaticities primaries;
  if (!chromaticitiesOf(source.primaries, primaries)) primaries = kBt709;
  const Mat toXyz = rgbToXyz(primaries);
  // Luminance weights of the source's own primaries, taken before any conversion; map() needs them
  // for the HLG system gamma.
  t->lumaR_ = toXyz[3], t->lumaG_ = toXyz[4], t->lumaB_ = toXyz[5];
  // Despite its name the member holds the matrix into whichever gamut is the output.
  t->toBt709_ = into == Gamut::displayP3 ? primariesMatrix(source.primaries, Primaries::displayP3)
                                         : primariesToBt709(primaries);
  t->gamut_ = into;
  switch (source.transfer) {
    case Transfer::pq:
      t->decodeKind_ = decodePq;
      t->toneMap_ = true;
      // Peak relative to reference white: 1000 nits gives 1000 / 203 ≈ 4.93. A peak of zero or
      // less counts as not stated.
      t->peak_ = (source.peakNits > 0 ? source.peakNits : kHlgDisplayNits) / kReferenceWhiteNits;
      break;
    case Transfer::hlg:
      t->decodeKind_ = decodeHlg;
      t->toneMap_ = true;
      t->peak_ = kHlgDisplayNits / kReferenceWhiteNits;
      break;
    case Transfer::srgb: t->decodeKind_ = decodeSrgb; break;
    default: t->decodeKind_ = decodeGamma; t->gamma_ = gammaOf(source.transfer); break;
  }
  // An unspecified transfer of a still counts as sRGB, as untagged pictures always have.
  if (into == Gamut::displayP3 && source.transfer == Transfer::unspecified && output == Output::still) {
    t->decodeKind_ = decodeSrgb;
  }
  // Comes after the decode choice because the SDR branch reads its result. SDR is encoded with the
  // curve it was decoded with, so neutral tones keep their codes and just the primaries change;
  // HDR has no such curve to return to and gets sRGB for stills and 2.4 otherwise.
  if (source.isHdr()) {
    t->encodeKind_ = output == Output::still ? encodeSrgb : encodeGamma;
    t->encodeGamma_ = 2.4;
  } else {
    t->encodeKind_ = t->decodeKind_ == decodeSrgb ? encodeSrgb : encodeGamma;
    t->encodeGamma_ = t->gamma_;
  }
  // Has to be last: it calls map(), which reads the members set above.
  t->build();
  // Clearing drops only the cache's own references, so a table still in use lives on through its
  // shared_ptr. The test comes before the insertion, so the map holds at most 33 entries.
  if (cache.size() > 32) cache.clear();
  cache.emplace(key, t);
  return t;
}

std::shared_ptr<const Transform> Transform::fromIcc(std::span<const std::uint8_t> bytes, Gamut into) {
  if (bytes.empty()) return nullptr;
  // Photos of one phone carry the same profile: its table (or its "nothing to do") is kept.
  static std::mutex mutex;
  static std::map<std::vector<std::uint8_t>, std::shared_ptr<const Transform>> cache;
  // The whole profile is the key rather than a hash, so two different profiles can't be confused.
  std::vector<std::uint8_t> key(bytes.begin(), bytes.end());
  key.push_back(static_cast<std::uint8_t>(into));  // one table per output gamut
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // Built outside the lock so that a slow profile does not hold up others. Two threads may then
  // build the same table; emplace keeps the first, and each caller still returns a valid one of
  // its own.
  auto made = iccTable(bytes, into);
  std::lock_guard lock(mutex);
  if (cache.size() > 8) cache.clear();
  cache.emplace(std::move(key), made);
  return made;
}

// Null covers three cases: a profile that can't be opened or is not RGB, a failure inside lcms2,
// and a table that would change nothing. fromIcc() stores them all alike, so the work is not
// repeated.
std::shared_ptr<const Transform> Transform::iccTable(std::span<const std::uint8_t> bytes, Gamut into) {
  Profile source(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
  if (!source || cmsGetColorSpace(source.get()) != cmsSigRgbData) return nullptr;
  Profile target = linearBt709Profile();
  if (!target) return nullptr;
  // Floating point without a cache: lcms2 keeps values outside 0...1 (colours beyond BT.709)
  // for matrix-shaper profiles, and the transform can be used from any thread.
  cmsHTRANSFORM raw = cmsCreateTransform(source.get(), TYPE_RGB_DBL, target.get(), TYPE_RGB_DBL,
                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
  if (!raw) return nullptr;
  std::shared_ptr<Transform> t(new Transform());
  // Ownership passes to the Transform here, so the early returns above have nothing to release;
  // the two profiles close themselves at the end of the function.
  t->icc_ = std::shared_ptr<void>(raw, IccDeleter{});
  t->decodeKind_ = decodeIcc;
  t->encodeKind_ = encodeSrgb;
  t->gamut_ = into;
  t->build();
  // sRGB profiles under other names, and profiles that say nothing new, change nothing.
  bool identity = true;
  // Compares the finished table with one that returns its input. Entries are 8-bit codes times 16,
  // so the tolerance of 8 is half a code; the middle point 16 should hold about 2040. For Display
  // P3 output an sRGB profile does move colours and keeps its table. The first mismatch ends all
  // three loops through their conditions.
  for (int i = 0; i < kGrid && identity; ++i)
    for (int j = 0; j < kGrid && identity; ++j)
      for (int k = 0; k < kGrid && identity; ++k) {
        const std::uint16_t* e = &t->table_[((static_cast<std::size_t>(i) * kGrid + j) * kGrid + k) * 4];
        const int at[3] = {i, j, k};
        for (int c = 0; c < 3; ++c) {
          const double expected = std::min(at[c] * 65536.0 / (kGrid - 1), 65535.0) / 65535.0 * 255 * 16;
          if (std::abs(e[c] - expected) > 8) identity = false;
        }
      }
  if (identity) return nullptr;
  return t;
}

// The exact conversion of one colour, signals in and signals out. It is far too slow per pixel and
// serves to fill the table in build(). Its linear light is scaled so that 1.0 is reference white,
// and values may leave 0...1 until the gamut step.
Rgb Transform::map(const Rgb& in) const {
  // Signals a little outside 0...1 (Y'CbCr corners beyond the R'G'B' cube) decode by the
  // curve's continuation, mirrored below 0, so tables indexed by Y'CbCr stay smooth across
  // the cube's faces; what comes out is brought into range by the gamut step.
  const auto extended = [](double v, double limit, auto&& curve) {
    // The curve sees just the magnitude, since a fractional power of a negative number is NaN. An
    // sRGB signal of −0.1 becomes about −0.01. The limit keeps far-out corners from growing
    // without bound.
    const double a = std::min(std::abs(v), limit);
    return v < 0 ? -curve(a) : curve(a);
  };
  Rgb light;
  switch (decodeKind_) {
    case decodeIcc: {
      double src[3] = {std::clamp(in[0], 0.0, 1.0), std::clamp(in[1], 0.0, 1.0), std::clamp(in[2], 0.0, 1.0)};
      double dst[3] = {0, 0, 0};
      cmsDoTransform(static_cast<cmsHTRANSFORM>(icc_.get()), src, dst, 1);
      light = {dst[0], dst[1], dst[2]};
      break;
    }
    case decodePq:
      // Nits divided by 203: a signal near 0.58 is about 203 nits and becomes 1.0.
      for (int c = 0; c < 3; ++c) light[c] = extended(in[c], 1.0, pqToNits) / kReferenceWhiteNits;
      break;
    case decodeHlg: {
      Rgb scene;
      // The curve of hlgToScene() without its clamp, so the stretch from 1 to the limit of 1.2
      // continues smoothly.
      const auto hlg = [](double v) { return v <= 0.5 ? v * v / 3 : (std::exp((v - kHlgC) / kHlgA) + kHlgB) / 12; };
      for (int c = 0; c < 3; ++c) scene[c] = extended(in[c], 1.2, hlg);
      const double ys = lumaR_ * scene[0] + lumaG_ * scene[1] + lumaB_ * scene[2];
      // The system gamma acts on luminance and scales all channels alike, which keeps their
      // ratios. A signal of 0.75 on each channel gives scene light 0.265, and 0.265 to the power
      // 1.2 is about 0.203, so 203 nits or 1.0. Zero or negative luminance takes gain 0, as the
      // power would be undefined or meaningless there.
      const double gain = ys > 0 ? std::pow(ys, kHlgSystemGamma - 1) : 0.0;
      for (int c = 0; c < 3; ++c) light[c] = kHlgDisplayNits * gain * scene[c] / kReferenceWhiteNits;
      break;
    }
    case decodeSrgb:
      for (int c = 0; c < 3; ++c) light[c] = extended(in[c], 1.2, srgbToLinear);
      break;
    default:
      for (int c = 0; c < 3; ++c) light[c] = extended(in[c], 1.2, [this](double v) { return std::pow(v, gamma_); });
      break;
  }
  // lcms2 has already changed the primaries of an ICC colour, so applying the matrix as well would
  // convert it twice.
  if (decodeKind_ != decodeIcc) {
    light = transformed(toBt709_, light);
  } else if (gamut_ == Gamut::displayP3) {
    light = transformed(displayP3Gamut().fromBt709, light);  // lcms2 brought it into linear BT.709
  }
  if (toneMap_) {
    // The largest channel sets one factor for all three, so their ratios, and with them the hue,
    // survive; curving each channel by itself would shift colours. The division is safe because m
    // is above the knee here.
    const double m = std::max({light[0], light[1], light[2]});
    if (m > kKnee) {
      const double s = toneCurve(m, peak_) / m;
      for (double& v : light) v *= s;
    }
  }
  // Runs after tone mapping, which has brought highlights down to 1 at most; otherwise bright HDR
  // colours would be treated as out of gamut and lose their chroma. What remains for HDR is mainly
  // negative channels.
  light = fitGamut(light, gamut_ == Gamut::displayP3 ? displayP3Gamut() : OutputGamut{});
  for (double& v : light) v = std::clamp(v, 0.0, 1.0);  // what rounding left a hair outside
  Rgb out;
  for (int c = 0; c < 3; ++c) {
    out[c] = encodeKind_ == encodeSrgb ? linearToSrgb(light[c]) : std::pow(light[c], 1 / encodeGamma_);
  }
  return out;
}

void Transform::build() {
  // Four 16-bit values per entry, although three are used: the padding makes an entry 8 bytes,
  // which the AVX2 code fetches as two 32-bit words.
  table_.resize(static_cast<std::size_t>(kGrid) * kGrid * kGrid * 4);
  // Grid point i stands for the 16-bit input i × 65536 / 32 (the last one for 65535 and
  // beyond), which keeps the lookup's index a plain shift.
  const auto at = [](int i) { return std::min(i * 65536.0 / (kGrid - 1), 65535.0) / 65535.0; };
  // Written in order with red slowest and blue fastest. The strides in lookup() and lookupAvx2()
  // and the index in iccTable() depend on this layout.
  std::uint16_t* e = table_.data();
  for (int i = 0; i < kGrid; ++i)
    for (int j = 0; j < kGrid; ++j)
      for (int k = 0; k < kGrid; ++k, e += 4) {
        Rgb out = map({at(i), at(j), at(k)});
        for (double& v : out) v = std::clamp(v, 0.0, 1.0);
        if (yuv_) {
          // BT.709 limited range, in 8-bit codes.
          const double y = 0.2126 * out[0] + 0.7152 * out[1] + 0.0722 * out[2];
          // 1.8556 and 1.5748 are 2 × (1 − 0.0722) and 2 × (1 − 0.2126), which scale the colour
          // differences to ±0.5. White gives Y' = 235 and both chroma codes 128.
          out = {(16 + 219 * y) / 255, (128 + 224 * (out[2] - y) / 1.8556) / 255, (128 + 224 * (out[0] - y) / 1.5748) / 255};
        }
        // Stored as the 8-bit code times 16, so 4 extra bits survive until interpolation has been
        // rounded. The maximum is 4080, small enough for the later 16-bit fraction products to fit
        // in an int.
        for (int c = 0; c < 3; ++c) e[c] = static_cast<std::uint16_t>(std::lround(out[c] * 255 * 16));
        e[3] = 0;
      }
}

// Needs a table from makeYuv(). rgbStride counts 16-bit values, while dstStrides count bytes. The
// work goes in 2×2 blocks, so width and height are expected to be even.
void Transform::rgb48ToYuv420p(const std::uint16_t* rgb, int rgbStride, std::uint8_t* const dst[3],
                               const int dstStrides[3], int width, int height) const {
  std::uint8_t a[3], b[3], c[3], d[3];
  for (int y = 0; y + 1 < height; y += 2) {
    const std::uint16_t* r0 = rgb + static_cast<std::ptrdiff_t>(y) * rgbStride;
    const std::uint16_t* r1 = r0 + rgbStride;
    std::uint8_t* y0 = dst[0] + static_cast<std::ptrdiff_t>(y) * dstStrides[0];
    std::uint8_t* y1 = y0 + dstStrides[0];
    std::uint8_t* u = dst[1] + static_cast<std::ptrdiff_t>(y / 2) * dstStrides[1];
    std::uint8_t* v = dst[2] + static_cast<std::ptrdiff_t>(y / 2) * dstStrides[2];
    for (int x = 0; x + 1 < width; x += 2, r0 += 6, r1 += 6) {
      lookup(r0[0], r0[1], r0[2], a);
      lookup(r0[3], r0[4], r0[5], b);
      lookup(r1[0], r1[1], r1[2], c);
      lookup(r1[3], r1[4], r1[5], d);
      y0[x] = a[0], y0[x + 1] = b[0], y1[x] = c[0], y1[x + 1] = d[0];
      // Chroma is averaged after conversion, and the + 2 rounds to nearest: 128, 129, 129, 129 sum
      // to 515, and 517 >> 2 is 129.
      u[x / 2] = static_cast<std::uint8_t>((a[1] + b[1] + c[1] + d[1] + 2) >> 2);
      v[x / 2] = static_cast<std::uint8_t>((a[2] + b[2] + c[2] + d[2] + 2) >> 2);
    }
  }
}

namespace {

// Per-code terms of a source matrix, in 16-bit R'G'B' units: R' = luma + crR, G' = luma − cbG
// − crG, B' = luma + cbB.
struct MatrixTerms {
  // Kept as int because the AVX2 code gathers 32-bit elements from these arrays. Single terms may
  // be negative or above 65535; just their sum is clipped.
  int luma[256], crR[256], cbG[256], crG[256], cbB[256];
};

#if defined(__x86_64__)
// The table entries at eight indices: R | G << 16 and B of each.
__attribute__((target("avx2"))) inline void vertexAvx2(const int* words, __m256i index, __m256i& rg, __m256i& b) {
  // The scale of 8 bytes matches one table entry, so an index counts entries. The upper half of
  // the second word is the zero padding.
  rg = _mm256_i32gather_epi32(words, index, 8);
  b = _mm256_i32gather_epi32(words + 1, index, 8);
}

// One channel of Transform::lookup's tetrahedral interpolation, rounded to 8 bits.
__attribute__((target("avx2"))) inline __m256i blendAvx2(__m256i c0, __m256i c1, __m256i c2, __m256i c3, __m256i f0,
                                                         __m256i f1, __m256i f2) {
  // c0 carries 16 fraction bits, and each step adds a difference weighted by its fraction. The
  // shift by 20 drops those 16 bits and the table's 4, with 1 << 19 as half a unit for rounding.
  __m256i acc = _mm256_slli_epi32(c0, 16);
  acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(f0, _mm256_sub_epi32(c1, c0)));
  acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(f1, _mm256_sub_epi32(c2, c1)));
  acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(f2, _mm256_sub_epi32(c3, c2)));
  return _mm256_srai_epi32(_mm256_add_epi32(acc, _mm256_set1_epi32(1 << 19)), 20);
}

// Transform::lookup's tetrahedral interpolation of eight 16-bit R'G'B' triples (one in each
// lane), each of the table's three channels rounded to 8 bits.
__attribute__((target("avx2"))) inline void lookupAvx2(const int* words, __m256i r, __m256i g, __m256i b,
                                                       __m256i& c0, __m256i& c1, __m256i& c2) {
  // Strides in whole entries, unlike those in lookup(), which count 16-bit values.
  constexpr int sr = Transform::kGrid * Transform::kGrid, sg = Transform::kGrid, sb = 1;
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  const __m256i strideR = _mm256_set1_epi32(sr), strideG = _mm256_set1_epi32(sg), strideB = _mm256_set1_epi32(sb);
  const __m256i corner = _mm256_set1_epi32(sr + sg + sb);
  const __m256i base = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_srli_epi32(r, 11), strideR),
                                                         _mm256_mullo_epi32(_mm256_srli_epi32(g, 11), strideG)),
                                        _mm256_srli_epi32(b, 11));
  const __m256i fr = _mm256_and_si256(_mm256_slli_epi32(r, 5), low);
  const __m256i fg = _mm256_and_si256(_mm256_slli_epi32(g, 5), low);
  const __m256i fb = _mm256_and_si256(_mm256_slli_epi32(b, 5), low);
  // The fractions in falling order; the tetrahedron runs from the cell's first corner along the
  // axis of the largest, then the middle one, to the far corner. Where fractions are equal
  // either choice gives the same sum.
  const __m256i f0 = _mm256_max_epi32(_mm256_max_epi32(fr, fg), fb);
  const __m256i f2 = _mm256_min_epi32(_mm256_min_epi32(fr, fg), fb);
  // The middle fraction is what is left of the sum once the largest and the smallest are taken
  // away, so no sorting is needed.
  const __m256i f1 = _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(fr, fg), fb), _mm256_add_epi32(f0, f2));
  // Ties favour red, then green, for the first axis, and blue, then green, for the last. The
  // opposite orders guarantee two different axes even when all three fractions are equal.
  const __m256i first = _mm256_blendv_epi8(_mm256_blendv_epi8(strideB, strideG, _mm256_cmpeq_epi32(fg, f0)), strideR,
                                           _mm256_cmpeq_epi32(fr, f0));
  const __m256i last = _mm256_blendv_epi8(_mm256_blendv_epi8(strideR, strideG, _mm256_cmpeq_epi32(fg, f2)), strideB,
                                          _mm256_cmpeq_epi32(fb, f2));
  __m256i rg0, b0, rg1, b1, rg2, b2, rg3, b3;
  vertexAvx2(words, base, rg0, b0);
  vertexAvx2(words, _mm256_add_epi32(base, first), rg1, b1);
  // The third vertex is the far corner with the step along the smallest fraction's axis taken
  // back.
  vertexAvx2(words, _mm256_sub_epi32(_mm256_add_epi32(base, corner), last), rg2, b2);
  vertexAvx2(words, _mm256_add_epi32(base, corner), rg3, b3);
  c0 = blendAvx2(_mm256_and_si256(rg0, low), _mm256_and_si256(rg1, low), _mm256_and_si256(rg2, low),
                 _mm256_and_si256(rg3, low), f0, f1, f2);
  c1 = blendAvx2(_mm256_srli_epi32(rg0, 16), _mm256_srli_epi32(rg1, 16), _mm256_srli_epi32(rg2, 16),
                 _mm256_srli_epi32(rg3, 16), f0, f1, f2);
  c2 = blendAvx2(_mm256_and_si256(b0, low), _mm256_and_si256(b1, low), _mm256_and_si256(b2, low),
                 _mm256_and_si256(b3, low), f0, f1, f2);
}

// yuv420pInPlace's work on one pair of rows, eight luma samples (four chroma blocks) at a
// time with AVX2; the same integer steps as Transform::lookup, so the same codes come out.
// Returns how many luma columns it did (a multiple of 8); the caller does the rest.
__attribute__((target("avx2"))) int yuvRowsAvx2(const std::uint16_t* table, const MatrixTerms& m,
                                                std::uint8_t* row0, std::uint8_t* row1, std::uint8_t* u,
                                                std::uint8_t* v, int width) {
  const int* words = reinterpret_cast<const int*>(table);  // entry i: words 2i (R | G << 16), 2i + 1 (B)
  const __m256i zero = _mm256_setzero_si256(), top = _mm256_set1_epi32(65535);
  // The pack instructions work within each 128-bit half, which leaves four luma bytes in word 0
  // and four in word 4; this order brings them together.
  const __m256i yOrder = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  // hadd leaves two Cb and two Cr sums in each half; this order puts the four Cb sums in the lower
  // half and the four Cr sums in the upper one.
  const __m256i cOrder = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    std::uint32_t uc, vc;
    // Exactly four chroma bytes are copied, for eight luma columns, so nothing past the block is
    // read; memcpy also puts no demand on alignment.
    std::memcpy(&uc, u + x / 2, 4);
    std::memcpy(&vc, v + x / 2, 4);
    // Each block's chroma in the lanes of both its columns.
    const __m128i u8 = _mm_cvtsi32_si128(static_cast<int>(uc)), v8 = _mm_cvtsi32_si128(static_cast<int>(vc));
    const __m256i ui = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(u8, u8));
    const __m256i vi = _mm256_cvtepu8_epi32(_mm_unpacklo_epi8(v8, v8));
    const __m256i offR = _mm256_i32gather_epi32(m.crR, vi, 4);
    const __m256i offG = _mm256_add_epi32(_mm256_i32gather_epi32(m.cbG, ui, 4), _mm256_i32gather_epi32(m.crG, vi, 4));
    const __m256i offB = _mm256_i32gather_epi32(m.cbB, ui, 4);
    // Sums over both rows. The chroma was loaded before and is stored after the two rows are done,
    // so working in place doesn't feed converted values back in.
    __m256i cbSum = zero, crSum = zero;
    for (std::uint8_t* row : {row0, row1}) {
      std::uint64_t yc;
      std::memcpy(&yc, row + x, 8);
      const __m256i l = _mm256_i32gather_epi32(m.luma, _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(yc))), 4);
      const __m256i r = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(l, offR), zero), top);
      const __m256i g = _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(l, offG), zero), top);
      const __m256i b = _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(l, offB), zero), top);
      __m256i luma, cb, cr;
      lookupAvx2(words, r, g, b, luma, cb, cr);
      cbSum = _mm256_add_epi32(cbSum, cb);
      crSum = _mm256_add_epi32(crSum, cr);
      // Eight codes of 0...255 into eight bytes.
      __m256i packed = _mm256_packus_epi16(_mm256_packus_epi32(luma, luma), zero);
      packed = _mm256_permutevar8x32_epi32(packed, yOrder);
      // All eight bytes were read before this store, which makes overwriting the row harmless.
      const std::uint64_t out = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(packed)));
      std::memcpy(row + x, &out, 8);
    }
    // Each block's chroma: the mean of its four samples' (+ 2, >> 2, as the per-pixel road).
    __m256i means = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(cbSum, crSum), cOrder);
    means = _mm256_srli_epi32(_mm256_add_epi32(means, _mm256_set1_epi32(2)), 2);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(means, means), zero);
    const std::uint32_t cb = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 0));
    const std::uint32_t cr = static_cast<std::uint32_t>(_mm256_extract_epi32(bytes, 4));
    std::memcpy(u + x / 2, &cb, 4);
    std::memcpy(v + x / 2, &cr, 4);
  }
  return x;
}

// Transform::planar16ToBgra's work, eight pixels at a time with AVX2; the same integer steps
// as Transform::lookup, so the same codes come out. Returns how many pixels it did (a
// multiple of 8); the caller does the rest.
__attribute__((target("avx2"))) int planarRowAvx2(const std::uint16_t* table, const std::uint16_t* r,
                                                  const std::uint16_t* g, const std::uint16_t* b,
                                                  std::uint8_t* bgra, int count) {
  const int* words = reinterpret_cast<const int*>(table);  // entry i: words 2i (R | G << 16), 2i + 1 (B)
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const __m256i rv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)));
    const __m256i gv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)));
    const __m256i bv = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x)));
    __m256i red, green, blue;
    lookupAvx2(words, rv, gv, bv, red, green, blue);
    // In little-endian memory the lowest byte comes first, so blue | green << 8 | red << 16 |
    // alpha << 24 is stored as B, G, R, A.
    const __m256i pixels = _mm256_or_si256(_mm256_or_si256(blue, _mm256_slli_epi32(green, 8)),
                                           _mm256_or_si256(_mm256_slli_epi32(red, 16), opaque));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bgra + 4 * static_cast<std::ptrdiff_t>(x)), pixels);
  }
  return x;
}

bool haveAvx2() {
  // The processor is asked once. The AVX2 functions must not be called unless this is true, since
  // the instructions would fault on a processor without them.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

}  // namespace

// Converts 8-bit 4:2:0 video where it lies: source matrix to 16-bit R'G'B', then a table from
// makeYuv() to BT.709 limited range. The source description has to match the one the table was
// made for; its matrix and range are read here. Width and height are expected to be even.
void Transform::yuv420pInPlace(std::uint8_t* const planes[3], const int strides[3], int width, int height,
                               const Description& source) const {
  double kr = 0.2126, kb = 0.0722;
  switch (source.matrix) {
    case Matrix::bt470bg:
    case Matrix::smpte170m: kr = 0.299, kb = 0.114; break;
    case Matrix::smpte240m: kr = 0.212, kb = 0.087; break;
    case Matrix::fcc: kr = 0.30, kb = 0.11; break;
    case Matrix::bt2020ncl:
    case Matrix::bt2020cl: kr = 0.2627, kb = 0.0593; break;
    case Matrix::bt709: break;
    default:
      // With no usable matrix code the primaries decide; everything else keeps the BT.709 weights
      // set above.
      if (source.primaries == Primaries::bt2020) kr = 0.2627, kb = 0.0593;
      break;
  }
  const double kg = 1 - kr - kb;
  MatrixTerms m;
  // One term per possible code, so each pixel needs additions alone. In limited range luma 16
  // gives 0, 235 gives 65535, and code 0 gives −4788; with BT.709 weights Cr 240 adds 51602 to
  // red.
  for (int v = 0; v < 256; ++v) {
    const double y = source.fullRange ? v / 255.0 : (v - 16) / 219.0;
    const double c = source.fullRange ? (v - 128) / 255.0 : (v - 128) / 224.0;
    m.luma[v] = static_cast<int>(std::lround(y * 65535));
    m.crR[v] = static_cast<int>(std::lround(2 * (1 - kr) * c * 65535));
    m.cbB[v] = static_cast<int>(std::lround(2 * (1 - kb) * c * 65535));
    m.cbG[v] = static_cast<int>(std::lround(2 * (1 - kb) * kb / kg * c * 65535));
    m.crG[v] = static_cast<int>(std::lround(2 * (1 - kr) * kr / kg * c * 65535));
  }
  // lookup() has no range check. A sum above 65535 would index beyond the last cell, and a
  // negative one would wrap to a huge unsigned number.
  const auto clip = [](int v) { return static_cast<unsigned>(std::clamp(v, 0, 65535)); };
  std::uint8_t out[4][3];
  for (int y = 0; y + 1 < height; y += 2) {
    std::uint8_t* rows[2] = {planes[0] + static_cast<std::ptrdiff_t>(y) * strides[0],
                             planes[0] + static_cast<std::ptrdiff_t>(y + 1) * strides[0]};
    std::uint8_t* u = planes[1] + static_cast<std::ptrdiff_t>(y / 2) * strides[1];
    std::uint8_t* v = planes[2] + static_cast<std::ptrdiff_t>(y / 2) * strides[2];
    // The AVX2 routine moves x on by the columns it finished; the loop below does the remainder,
    // or the whole row without AVX2.
    int x = 0;
#if defined(__x86_64__)
    // A 4K HLG clip in a collage slot spends most of its colour step here: ~4× faster.
    if (haveAvx2()) x = yuvRowsAvx2(table_.data(), m, rows[0], rows[1], u, v, width);
#endif
    for (; x + 1 < width; x += 2) {
      // The chroma offsets are taken before the block's u and v are overwritten further down.
      const int r = m.crR[v[x / 2]], g = m.cbG[u[x / 2]] + m.crG[v[x / 2]], b = m.cbB[u[x / 2]];
      for (int i = 0; i < 4; ++i) {
        const int l = m.luma[rows[i / 2][x + i % 2]];
        lookup(clip(l + r), clip(l - g), clip(l + b), out[i]);
      }
      for (int i = 0; i < 4; ++i) rows[i / 2][x + i % 2] = out[i][0];
      u[x / 2] = static_cast<std::uint8_t>((out[0][1] + out[1][1] + out[2][1] + out[3][1] + 2) >> 2);
      v[x / 2] = static_cast<std::uint8_t>((out[0][2] + out[1][2] + out[2][2] + out[3][2] + 2) >> 2);
    }
  }
}

// Interpolates one 16-bit triple in the table. Each input must be at most 65535, which gives cell
// 31 and grid point 32 as its far corner. The top 5 bits choose the cell and the other 11, shifted
// up by 5, are the fraction: 5000 is cell 2 with 28928 / 65536 ≈ 0.44.
inline void Transform::lookup(unsigned r, unsigned g, unsigned b, std::uint8_t out[3]) const {
  constexpr int kShift = 16 - 5;  // 32 cells per axis
  static_assert((1 << 5) == kGrid - 1);
  const unsigned ir = r >> kShift, ig = g >> kShift, ib = b >> kShift;
  const int fr = static_cast<int>((r << 5) & 0xFFFF), fg = static_cast<int>((g << 5) & 0xFFFF),
            fb = static_cast<int>((b << 5) & 0xFFFF);
  constexpr std::size_t sr = kGrid * kGrid * 4, sg = kGrid * 4, sb = 4;
  const std::uint16_t* c000 = &table_[ir * sr + ig * sg + ib * sb];
  // Tetrahedral interpolation: the cell is cut into six tetrahedra along its diagonal and
  // the one holding the point is chosen by the order of the three fractions.
  const std::uint16_t *p1, *p2;
  int f0, f1, f2;
  // Each branch walks from c000 to the far corner one axis at a time, largest fraction first: p1
  // is after one step, p2 after two. f0 ≥ f1 ≥ f2 holds in all of them, which keeps the weights
  // below from going negative. With red 0.7, blue 0.5 and green 0.2 the path is red, then blue,
  // then green.
  if (fr >= fg) {
    if (fg >= fb) p1 = c000 + sr, p2 = c000 + sr + sg, f0 = fr, f1 = fg, f2 = fb;
    else if (fr >= fb) p1 = c000 + sr, p2 = c000 + sr + sb, f0 = fr, f1 = fb, f2 = fg;
    else p1 = c000 + sb, p2 = c000 + sr + sb, f0 = fb, f1 = fr, f2 = fg;
  } else {
    if (fb >= fg) p1 = c000 + sb, p2 = c000 + sg + sb, f0 = fb, f1 = fg, f2 = fr;
    else if (fb >= fr) p1 = c000 + sg, p2 = c000 + sg + sb, f0 = fg, f1 = fb, f2 = fr;
    else p1 = c000 + sg, p2 = c000 + sr + sg, f0 = fg, f1 = fr, f2 = fb;
  }
  const std::uint16_t* c111 = c000 + sr + sg + sb;
  for (int c = 0; c < 3; ++c) {
    // Regrouped, the vertices weigh 65536 − f0, f0 − f1, f1 − f2 and f2, which add up to 65536.
    // The result therefore lies between the table values: a cell holding 3760 throughout gives
    // exactly 235, and 4080 gives 255.
    const int acc = (c000[c] << 16) + f0 * (p1[c] - c000[c]) + f1 * (p2[c] - p1[c]) + f2 * (c111[c] - p2[c]);
    out[c] = static_cast<std::uint8_t>((acc + (1 << 19)) >> 20);
  }
}

// count is in pixels, packed as three 16-bit values each. The table must hold R'G'B', and the
// output is opaque.
void Transform::rgb48ToBgra(const std::uint16_t* rgb, std::uint8_t* bgra, int count) const {
  std::uint8_t v[3];
  for (int i = 0; i < count; ++i, rgb += 3, bgra += 4) {
    lookup(rgb[0], rgb[1], rgb[2], v);
    bgra[0] = v[2], bgra[1] = v[1], bgra[2] = v[0], bgra[3] = 255;
  }
}

// The source's alpha is skipped over, not applied; the output alpha is 255.
void Transform::rgba64ToBgra(const std::uint16_t* rgba, std::uint8_t* bgra, int count) const {
  std::uint8_t v[3];
  for (int i = 0; i < count; ++i, rgba += 4, bgra += 4) {
    lookup(rgba[0], rgba[1], rgba[2], v);
    bgra[0] = v[2], bgra[1] = v[1], bgra[2] = v[0], bgra[3] = 255;
  }
}

void Transform::planar16ToBgra(const std::uint16_t* r, const std::uint16_t* g, const std::uint16_t* b,
                               std::uint8_t* bgra, int count) const {
  int i = 0;
#if defined(__x86_64__)
  // A wallpaper's clip goes through here, every pixel it shows of every frame: ~2× faster.
  if (haveAvx2()) i = planarRowAvx2(table_.data(), r, g, b, bgra, count);
#endif
  // Finishes the pixels after the last full group of eight, or does the entire row when AVX2 is
  // not available.
  std::uint8_t v[3];
  for (; i < count; ++i) {
    lookup(r[i], g[i], b[i], v);
    std::uint8_t* out = bgra + 4 * static_cast<std::ptrdiff_t>(i);
    out[0] = v[2], out[1] = v[1], out[2] = v[0], out[3] = 255;
  }
}

void Transform::convert8(std::uint8_t* p, int count, int step, bool bgr) const {
  const int r = bgr ? 2 : 0, b = bgr ? 0 : 2;
  std::uint8_t v[3];
  for (int i = 0; i < count; ++i, p += step) {
    // Multiplying by 257 spreads 8 bits over 16 exactly: 0 stays 0 and 255 becomes 65535. step is
    // the distance between pixels in bytes, so with 4 the fourth byte is left as it was. The
    // conversion is in place.
    lookup(p[r] * 257u, p[1] * 257u, p[b] * 257u, v);
    p[r] = v[0], p[1] = v[1], p[b] = v[2];
  }
}

namespace {

// CIE L*a*b* of an 8-bit-scale BT.709 colour, relative to that space's own white. A gamma of zero
// or less selects the sRGB curve instead of a power.
std::array<double, 3> lab(const std::array<double, 3>& coded, double gamma) {
  Rgb l;
  for (int c = 0; c < 3; ++c) {
    const double v = std::clamp(coded[c] / 255.0, 0.0, 1.0);
    l[c] = gamma > 0 ? std::pow(v, gamma) : srgbToLinear(v);
  }
  const Rgb xyz = transformed(rgbToXyz(kBt709), l);
  const Rgb white = xyzOf(kBt709.wx, kBt709.wy);
  // The straight piece takes over near black, where the cube root would be too steep; both pieces
  // give 6/29 at the switch, so there is no jump.
  auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
  const double fx = f(xyz[0] / white[0]), fy = f(xyz[1] / white[1]), fz = f(xyz[2] / white[2]);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

}  // namespace

// The CIEDE2000 difference of two coded colours, 0 when they are equal. Both are decoded with the
// same gamma, as in lab().
double deltaE2000(const std::array<double, 3>& a, const std::array<double, 3>& b, double gamma) {
  const auto [L1, a1, b1] = lab(a, gamma);
  const auto [L2, a2, b2] = lab(b, gamma);
  constexpr double pi = 3.14159265358979323846;
  const double rad = pi / 180;
  const double C1 = std::hypot(a1, b1), C2 = std::hypot(a2, b2), Cm = (C1 + C2) / 2;
  // Stretches a* for colours of low chroma: G is 0.5 at neutral grey and falls towards 0 as the
  // mean chroma rises well past 25.
  const double G = 0.5 * (1 - std::sqrt(std::pow(Cm, 7) / (std::pow(Cm, 7) + std::pow(25.0, 7))));
  const double a1p = (1 + G) * a1, a2p = (1 + G) * a2;
  const double C1p = std::hypot(a1p, b1), C2p = std::hypot(a2p, b2);
  auto hue = [&](double x, double y) {
    if (x == 0 && y == 0) return 0.0;
    double h = std::atan2(y, x) / rad;
    return h < 0 ? h + 360 : h;
  };
  const double h1 = hue(a1p, b1), h2 = hue(a2p, b2);
  const double dL = L2 - L1, dC = C2p - C1p;
  double dh = 0;
  // A grey has no hue, so if either chroma is zero the hue difference stays 0. Otherwise it takes
  // the short way round the circle: from 350° to 10°, −340 becomes 20.
  if (C1p * C2p != 0) {
    dh = h2 - h1;
    if (dh > 180) dh -= 360;
    else if (dh < -180) dh += 360;
  }
  const double dH = 2 * std::sqrt(C1p * C2p) * std::sin(dh / 2 * rad);
  const double Lm = (L1 + L2) / 2, Cmp = (C1p + C2p) / 2;
  double hm = h1 + h2;
  if (C1p * C2p != 0) {
    // The mean hue also has to follow the short arc: 350° and 10° sum to 360, and (360 − 360) / 2
    // gives 0°, not 180°. When one colour is grey, its hue is 0 and the plain sum is already the
    // other's hue.
    if (std::abs(h1 - h2) <= 180) hm /= 2;
    else hm = h1 + h2 < 360 ? (hm + 360) / 2 : (hm - 360) / 2;
  }
  const double T = 1 - 0.17 * std::cos((hm - 30) * rad) + 0.24 * std::cos(2 * hm * rad) +
                   0.32 * std::cos((3 * hm + 6) * rad) - 0.20 * std::cos((4 * hm - 63) * rad);
  // Largest at a hue of 275°, in the blues, and fading within some tens of degrees; through Rt it
  // couples the chroma and hue terms of the final sum there.
  const double dTheta = 30 * std::exp(-std::pow((hm - 275) / 25, 2));
  const double Rc = 2 * std::sqrt(std::pow(Cmp, 7) / (std::pow(Cmp, 7) + std::pow(25.0, 7)));
  const double Sl = 1 + 0.015 * std::pow(Lm - 50, 2) / std::sqrt(20 + std::pow(Lm - 50, 2));
  const double Sc = 1 + 0.045 * Cmp, Sh = 1 + 0.015 * Cmp * T;
  const double Rt = -std::sin(2 * dTheta * rad) * Rc;
  return std::sqrt(std::pow(dL / Sl, 2) + std::pow(dC / Sc, 2) + std::pow(dH / Sh, 2) + Rt * (dC / Sc) * (dH / Sh));
}

}  // namespace tessel::colour
