#include "platform/colour/colour.h"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace tessel::colour {
namespace {

TEST(ColourDescription, OnlyWideGamutAndHdrSourcesNeedConversion) {
  struct Case {
    int primaries, transfer, matrix;
    bool converts;
  } cases[] = {
      {1, 1, 1, false},    // BT.709
      {2, 2, 2, false},    // nothing said
      {5, 6, 5, false},    // BT.601 PAL
      {6, 6, 6, false},    // BT.601 NTSC
      {1, 13, 0, false},   // sRGB
      {9, 14, 9, true},    // BT.2020 standard range
      {9, 18, 9, true},    // HLG
      {9, 16, 9, true},    // PQ
      {12, 1, 1, true},    // Display P3 movie
      {12, 13, 0, true},   // Display P3 still
      {1, 18, 1, true},    // HLG with BT.709 primaries
      {200, 200, 200, false},  // unknown code points change nothing
  };
  for (const Case& c : cases) {
    const Description d = Description::fromCodePoints(c.primaries, c.transfer, c.matrix, false);
    EXPECT_EQ(d.needsConversion(), c.converts) << d.text();
    EXPECT_EQ(Transform::make(d, Output::video) != nullptr, c.converts) << d.text();
  }
  EXPECT_EQ(Description::fromCodePoints(9, 18, 9, false).text(), "bt2020/hlg/bt2020ncl/limited");
}

TEST(ColourCurves, MatchTheirDefinitions) {
  EXPECT_NEAR(pqToNits(1.0), 10000, 1e-6);
  EXPECT_NEAR(pqToNits(0.0), 0, 1e-9);
  EXPECT_NEAR(pqToNits(0.5081), 100, 0.2);
  EXPECT_NEAR(pqToNits(0.5806), 203, 0.3);
  EXPECT_NEAR(hlgToScene(0.75), 0.2650, 1e-4);  // HDR reference white
  EXPECT_NEAR(hlgToScene(0.5), 1.0 / 12, 1e-12);
  EXPECT_NEAR(hlgToScene(1.0), 1.0, 1e-6);
  for (double v = 0; v <= 1.0; v += 0.03125) {
    EXPECT_NEAR(sceneToHlg(hlgToScene(v)), v, 1e-6);
    EXPECT_NEAR(nitsToPq(pqToNits(v)), v, 1e-5);
    EXPECT_NEAR(linearToSrgb(srgbToLinear(v)), v, 1e-9);
  }
}

TEST(ColourToneCurve, KeepsWhatFitsAndRollsOffTheRestUpToThePeak) {
  const double peak = 1000.0 / 203;
  EXPECT_DOUBLE_EQ(toneCurve(0.5, peak), 0.5);
  EXPECT_DOUBLE_EQ(toneCurve(0.9, peak), 0.9);
  EXPECT_NEAR(toneCurve(1.0, peak), 0.95, 0.001);  // reference white
  EXPECT_NEAR(toneCurve(peak, peak), 1.0, 1e-12);
  EXPECT_DOUBLE_EQ(toneCurve(2 * peak, peak), 1.0);
  // Continuous with slope 1 at the knee, and rising all the way.
  EXPECT_NEAR((toneCurve(0.9 + 1e-6, peak) - 0.9) / 1e-6, 1.0, 1e-3);
  double last = 0;
  for (double m = 0; m <= peak; m += 0.01) {
    const double v = toneCurve(m, peak);
    EXPECT_GE(v, last);
    last = v;
  }
  EXPECT_DOUBLE_EQ(toneCurve(0.95, 0.8), 0.95);  // a peak at or under white only clips
}

// Standard-range colours placed into HLG or PQ the way HDR production places them (display
// light, standard-range white at 203 cd/m²) come back within a small ΔE.
Rgb placeIntoHdr(const std::array<double, 3>& rgb8, Transfer transfer) {
  constexpr double toBt2020[9] = {0.6274, 0.3293, 0.0433, 0.0691, 0.9195, 0.0114, 0.0164, 0.0880, 0.8956};
  double lin[3], wide[3];
  for (int c = 0; c < 3; ++c) lin[c] = std::pow(rgb8[c] / 255.0, 2.4);
  for (int r = 0; r < 3; ++r) wide[r] = toBt2020[r * 3] * lin[0] + toBt2020[r * 3 + 1] * lin[1] + toBt2020[r * 3 + 2] * lin[2];
  Rgb out;
  if (transfer == Transfer::pq) {
    for (int c = 0; c < 3; ++c) out[c] = nitsToPq(wide[c] * 203);
    return out;
  }
  // Inverse OOTF of the 1000 cd/m² display, then the OETF.
  const double yd = (0.2627 * wide[0] + 0.6780 * wide[1] + 0.0593 * wide[2]) * 203 / 1000;
  const double gain = yd > 0 ? std::pow(yd, (1 - 1.2) / 1.2) : 0;
  for (int c = 0; c < 3; ++c) out[c] = sceneToHlg(wide[c] * 203 / 1000 * gain);
  return out;
}

TEST(ColourTransform, HdrPlacedStandardColoursComeBackCloseToThemselves) {
  const std::array<double, 3> colours[] = {
      {255, 255, 255}, {191, 191, 191}, {128, 128, 128}, {64, 64, 64}, {16, 16, 16}, {0, 0, 0},
      {255, 0, 0},     {0, 255, 0},     {0, 0, 255},     {255, 255, 0}, {0, 255, 255}, {255, 0, 255},
      {180, 40, 30},   {30, 120, 200},  {90, 160, 70},   {230, 190, 150},
  };
  for (Transfer transfer : {Transfer::hlg, Transfer::pq}) {
    Description d = Description::fromCodePoints(9, static_cast<int>(transfer), 9, false);
    const auto t = Transform::make(d, Output::video);
    ASSERT_TRUE(t);
    for (const auto& c : colours) {
      const Rgb out = t->map(placeIntoHdr(c, transfer));
      const std::array<double, 3> got{out[0] * 255, out[1] * 255, out[2] * 255};
      const double de = deltaE2000(c, got, 2.4);
      // The shoulder gives up a little at the top (white comes out at 0.95 of its light).
      EXPECT_LT(de, 2.5) << d.text() << " " << c[0] << "," << c[1] << "," << c[2] << " -> " << got[0] << ","
                         << got[1] << "," << got[2];
      if (std::max({c[0], c[1], c[2]}) <= 200) {
        EXPECT_LT(de, 0.5) << d.text() << " " << c[0] << "," << c[1] << "," << c[2];
      }
    }
  }
}

TEST(ColourTransform, GamutMappingKeepsHueAndLuminance) {
  const auto t = Transform::make(Description::fromCodePoints(12, 13, 0, true), Output::still);
  ASSERT_TRUE(t);
  // Display P3 primaries and secondaries lie outside BT.709: they come out at the edge of
  // the gamut with the hue and luminance they had.
  const Rgb p3[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}, {1, 0, 1}, {0.8, 0.2, 0.1}};
  const double p3ToXyz[9] = {0.48657, 0.26567, 0.19822, 0.22897, 0.69174, 0.07929, 0.0, 0.04511, 1.04394};
  const double bt709ToXyz[9] = {0.41239, 0.35758, 0.18048, 0.21264, 0.71517, 0.07219, 0.01933, 0.11919, 0.95053};
  // Hue in Oklab (lines of constant hue straight), lightness as CIE Y.
  auto hueAndLuminance = [](const double m[9], const Rgb& lin) {
    const double x = m[0] * lin[0] + m[1] * lin[1] + m[2] * lin[2];
    const double y = m[3] * lin[0] + m[4] * lin[1] + m[5] * lin[2];
    const double z = m[6] * lin[0] + m[7] * lin[1] + m[8] * lin[2];
    const double l = std::cbrt(0.8189330101 * x + 0.3618667424 * y - 0.1288597137 * z);
    const double md = std::cbrt(0.0329845436 * x + 0.9293118715 * y + 0.0361456387 * z);
    const double s = std::cbrt(0.0482003018 * x + 0.2643662691 * y + 0.6338517070 * z);
    const double a = 1.9779984951 * l - 2.4285922050 * md + 0.4505937099 * s;
    const double b = 0.0259040371 * l + 0.7827717662 * md - 0.8086757660 * s;
    return std::pair(std::atan2(b, a) * 180 / 3.14159265358979, y);
  };
  for (const Rgb& c : p3) {
    Rgb lin;
    for (int i = 0; i < 3; ++i) lin[i] = srgbToLinear(c[i]);
    const Rgb out = t->map(c);
    Rgb outLin;
    for (int i = 0; i < 3; ++i) outLin[i] = srgbToLinear(out[i]);
    const auto [hueIn, yIn] = hueAndLuminance(p3ToXyz, lin);
    const auto [hueOut, yOut] = hueAndLuminance(bt709ToXyz, outLin);
    double dh = std::abs(hueIn - hueOut);
    dh = std::min(dh, 360 - dh);
    EXPECT_LT(dh, 5.0) << c[0] << "," << c[1] << "," << c[2];
    EXPECT_NEAR(std::cbrt(yOut), std::cbrt(yIn), 0.03) << c[0] << "," << c[1] << "," << c[2];
    // At the edge of BT.709, not inside it.
    EXPECT_TRUE(std::max({out[0], out[1], out[2]}) > 0.999 || std::min({out[0], out[1], out[2]}) < 0.001);
  }
  // Colours BT.709 can show stay exactly where they are.
  const Rgb inside = t->map({0.5, 0.5, 0.5});
  for (double v : inside) EXPECT_NEAR(v, 0.5, 1e-9);
}

TEST(ColourTransform, TableAgreesWithTheExactMapping) {
  const Description sources[] = {Description::fromCodePoints(9, 18, 9, false), Description::fromCodePoints(9, 16, 9, false),
                                 Description::fromCodePoints(12, 1, 1, false), Description::fromCodePoints(9, 14, 9, false)};
  std::mt19937 random(18);
  std::uniform_int_distribution<int> value(0, 65535);
  for (const Description& d : sources) {
    const auto t = Transform::make(d, Output::video);
    ASSERT_TRUE(t);
    std::vector<std::uint16_t> in;
    for (int i = 0; i < 20000; ++i) in.push_back(static_cast<std::uint16_t>(value(random)));
    for (int v : {0, 65535}) in.insert(in.end(), {std::uint16_t(v), std::uint16_t(v), std::uint16_t(v)});
    in.resize(in.size() / 3 * 3);
    const int n = static_cast<int>(in.size() / 3);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n) * 4);
    t->rgb48ToBgra(in.data(), out.data(), n);
    std::vector<double> errors;
    for (int i = 0; i < n; ++i) {
      const Rgb exact = t->map({in[i * 3] / 65535.0, in[i * 3 + 1] / 65535.0, in[i * 3 + 2] / 65535.0});
      const double de = deltaE2000({exact[0] * 255, exact[1] * 255, exact[2] * 255},
                                   {double(out[i * 4 + 2]), double(out[i * 4 + 1]), double(out[i * 4])}, 2.4);
      errors.push_back(de);
      ASSERT_EQ(out[i * 4 + 3], 255);
    }
    // Mostly rounding; where far-out colours fold onto the gamut's edge (deep BT.2020 blues
    // above all) the table rounds the fold's corners.
    std::sort(errors.begin(), errors.end());
    double mean = 0;
    for (double e : errors) mean += e / n;
    EXPECT_LT(mean, 0.2) << d.text();
    EXPECT_LT(errors[errors.size() * 99 / 100], 1.5) << d.text();
    EXPECT_LT(errors.back(), 8.0) << d.text();
  }
}

TEST(ColourTransform, YCbCrOutputIsTheRgbOutputInBt709Codes) {
  std::mt19937 random(709);
  std::uniform_int_distribution<int> value(0, 65535);
  for (Transfer transfer : {Transfer::hlg, Transfer::pq}) {
    const Description d = Description::fromCodePoints(9, static_cast<int>(transfer), 9, false);
    const auto yuv = Transform::makeYuv(d);
    const auto rgb = Transform::make(d, Output::video);
    ASSERT_TRUE(yuv && rgb);
    for (int n = 0; n < 200; ++n) {
      // A 2 × 2 block of one colour.
      std::uint16_t block[12];
      const std::uint16_t colour[3] = {std::uint16_t(value(random)), std::uint16_t(value(random)),
                                       std::uint16_t(value(random))};
      for (int i = 0; i < 12; ++i) block[i] = colour[i % 3];
      std::uint8_t outY[4], outU[1], outV[1];
      std::uint8_t* dst[3] = {outY, outU, outV};
      const int dstStrides[3] = {2, 1, 1};
      yuv->rgb48ToYuv420p(block, 6, dst, dstStrides, 2, 2);
      std::uint8_t bgra[4];
      rgb->rgb48ToBgra(colour, bgra, 1);
      const double r = bgra[2] / 255.0, g = bgra[1] / 255.0, b = bgra[0] / 255.0;
      const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
      EXPECT_EQ(outY[0], outY[3]);
      EXPECT_NEAR(outY[0], 16 + 219 * y, 1.5);
      EXPECT_NEAR(outU[0], 128 + 224 * (b - y) / 1.8556, 1.5);
      EXPECT_NEAR(outV[0], 128 + 224 * (r - y) / 1.5748, 1.5);
    }
  }
  EXPECT_FALSE(Transform::makeYuv(Description::fromCodePoints(1, 1, 1, false)));
}

TEST(ColourTransform, ScaledYCbCrPicturesConvertInPlace) {
  // Mid grey and an HLG-coded red in 8-bit limited-range BT.2020 Y'CbCr, converted in place,
  // agree with the R'G'B' table fed the same colour.
  const Description d = Description::fromCodePoints(9, 18, 9, false);
  const auto yuv = Transform::makeYuv(d);
  const auto rgb = Transform::make(d, Output::video);
  for (const Rgb& signal : {Rgb{0.5, 0.5, 0.5}, placeIntoHdr({255, 0, 0}, Transfer::hlg), Rgb{0.2, 0.6, 0.3}}) {
    const double y = 0.2627 * signal[0] + 0.6780 * signal[1] + 0.0593 * signal[2];
    std::uint8_t luma[4], cb[1], cr[1];
    std::fill_n(luma, 4, static_cast<std::uint8_t>(std::lround(16 + 219 * y)));
    cb[0] = static_cast<std::uint8_t>(std::lround(128 + 224 * (signal[2] - y) / 1.8814));
    cr[0] = static_cast<std::uint8_t>(std::lround(128 + 224 * (signal[0] - y) / 1.4746));
    std::uint8_t* planes[3] = {luma, cb, cr};
    const int strides[3] = {2, 1, 1};
    yuv->yuv420pInPlace(planes, strides, 2, 2, d);
    std::uint8_t bgra[4];
    const std::uint16_t in[3] = {std::uint16_t(std::lround(signal[0] * 65535)), std::uint16_t(std::lround(signal[1] * 65535)),
                                 std::uint16_t(std::lround(signal[2] * 65535))};
    rgb->rgb48ToBgra(in, bgra, 1);
    const double r = bgra[2] / 255.0, g = bgra[1] / 255.0, b = bgra[0] / 255.0;
    const double oy = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // 8-bit input: a level or two of rounding on the way in.
    EXPECT_NEAR(luma[0], 16 + 219 * oy, 3) << signal[0];
    EXPECT_EQ(luma[0], luma[3]);
    EXPECT_NEAR(cb[0], 128 + 224 * (b - oy) / 1.8556, 3) << signal[0];
    EXPECT_NEAR(cr[0], 128 + 224 * (r - oy) / 1.5748, 3) << signal[0];
  }
}

TEST(ColourTransform, WidePicturesConvertAsEachBlockDoesAlone) {
  // Rows are converted many samples at a time where the processor can: every 2 × 2 block of
  // a wide picture must come out as it does converted on its own, at every column (the
  // last ones past a multiple of eight included) and for codes at both ends of the range.
  struct Case {
    int primaries, transfer, matrix;
    bool fullRange;
  };
  const Case cases[] = {{9, 18, 9, false}, {9, 16, 9, false}, {9, 18, 9, true}, {12, 1, 1, false}, {9, 18, 2, false}};
  std::mt19937 random(2020);
  std::uniform_int_distribution<int> code(0, 255), edge(0, 9);
  for (const Case& c : cases) {
    const Description d = Description::fromCodePoints(c.primaries, c.transfer, c.matrix, c.fullRange);
    const auto yuv = Transform::makeYuv(d);
    ASSERT_TRUE(yuv) << d.text();
    constexpr int kWidth = 38, kHeight = 6;
    const auto sample = [&] {
      const int e = edge(random);
      return static_cast<std::uint8_t>(e == 0 ? 0 : e == 1 ? 255 : code(random));
    };
    std::vector<std::uint8_t> luma(kWidth * kHeight), cb(kWidth / 2 * kHeight / 2), cr(cb.size());
    std::generate(luma.begin(), luma.end(), sample);
    std::generate(cb.begin(), cb.end(), sample);
    std::generate(cr.begin(), cr.end(), sample);
    const std::vector<std::uint8_t> inLuma = luma, inCb = cb, inCr = cr;
    std::uint8_t* planes[3] = {luma.data(), cb.data(), cr.data()};
    const int strides[3] = {kWidth, kWidth / 2, kWidth / 2};
    yuv->yuv420pInPlace(planes, strides, kWidth, kHeight, d);
    for (int by = 0; by < kHeight / 2; ++by) {
      for (int bx = 0; bx < kWidth / 2; ++bx) {
        std::uint8_t blockLuma[4] = {inLuma[2 * by * kWidth + 2 * bx], inLuma[2 * by * kWidth + 2 * bx + 1],
                                     inLuma[(2 * by + 1) * kWidth + 2 * bx], inLuma[(2 * by + 1) * kWidth + 2 * bx + 1]};
        std::uint8_t blockCb = inCb[by * kWidth / 2 + bx], blockCr = inCr[by * kWidth / 2 + bx];
        std::uint8_t* block[3] = {blockLuma, &blockCb, &blockCr};
        const int blockStrides[3] = {2, 1, 1};
        yuv->yuv420pInPlace(block, blockStrides, 2, 2, d);
        const std::string where = d.text() + " block " + std::to_string(bx) + "," + std::to_string(by);
        EXPECT_EQ(luma[2 * by * kWidth + 2 * bx], blockLuma[0]) << where;
        EXPECT_EQ(luma[2 * by * kWidth + 2 * bx + 1], blockLuma[1]) << where;
        EXPECT_EQ(luma[(2 * by + 1) * kWidth + 2 * bx], blockLuma[2]) << where;
        EXPECT_EQ(luma[(2 * by + 1) * kWidth + 2 * bx + 1], blockLuma[3]) << where;
        EXPECT_EQ(cb[by * kWidth / 2 + bx], blockCb) << where;
        EXPECT_EQ(cr[by * kWidth / 2 + bx], blockCr) << where;
      }
    }
  }
}

TEST(ColourTransform, PlanarRowsConvertAsEachPixelDoesAlone) {
  // Planar rows go many pixels at a time where the processor can: each pixel must come out
  // as it does converted on its own, at every column (the last ones past a multiple of eight
  // included), for values at both ends of the range and on the table's grid.
  std::mt19937 random(2024);
  std::uniform_int_distribution<int> value(0, 65535), kind(0, 9);
  for (const auto& [description, gamut] :
       {std::pair{Description::fromCodePoints(1, 1, 1, false), Gamut::displayP3},
        std::pair{Description::fromCodePoints(9, 18, 9, false), Gamut::bt709},
        std::pair{Description::fromCodePoints(9, 16, 9, false), Gamut::displayP3}}) {
    const auto transform = Transform::make(description, Output::video, gamut);
    ASSERT_TRUE(transform) << description.text();
    constexpr int kCount = 45;
    std::vector<std::uint16_t> planes[3];
    for (auto& plane : planes) {
      plane.resize(kCount);
      for (auto& v : plane) {
        const int k = kind(random);
        v = static_cast<std::uint16_t>(k == 0 ? 0 : k == 1 ? 65535 : k == 2 ? (value(random) >> 11) << 11 : value(random));
      }
    }
    std::vector<std::uint8_t> row(kCount * 4);
    transform->planar16ToBgra(planes[0].data(), planes[1].data(), planes[2].data(), row.data(), kCount);
    for (int i = 0; i < kCount; ++i) {
      const std::uint16_t rgb[3] = {planes[0][i], planes[1][i], planes[2][i]};
      std::uint8_t alone[4];
      transform->rgb48ToBgra(rgb, alone, 1);
      const std::string where = description.text() + " pixel " + std::to_string(i);
      EXPECT_TRUE(std::equal(alone, alone + 4, &row[std::size_t(i) * 4])) << where;
    }
  }
}

std::vector<std::uint8_t> saveProfile(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<std::uint8_t> bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsCloseProfile(p);
  return bytes;
}

std::vector<std::uint8_t> displayP3Profile() {
  const cmsCIExyY white{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE p = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return saveProfile(p);
}

TEST(ColourIcc, SrgbProfilesChangeNothingAndDisplayP3IsConverted) {
  EXPECT_FALSE(Transform::fromIcc(saveProfile(cmsCreate_sRGBProfile())));
  EXPECT_FALSE(Transform::fromIcc(std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_FALSE(Transform::fromIcc(saveProfile(cmsCreateLab4Profile(nullptr))));

  const auto p3 = Transform::fromIcc(displayP3Profile());
  ASSERT_TRUE(p3);
  const auto byCodePoints = Transform::make(Description::fromCodePoints(12, 13, 0, true), Output::still);
  // The profile and the code points say the same thing and give the same pixels.
  std::uint8_t pixels[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 128, 128, 128, 200, 120, 40};
  std::uint8_t again[sizeof pixels];
  std::copy(std::begin(pixels), std::end(pixels), again);
  p3->convert8(pixels, 5, 3, false);
  byCodePoints->convert8(again, 5, 3, false);
  for (std::size_t i = 0; i < sizeof pixels; ++i) EXPECT_NEAR(pixels[i], again[i], 1) << i;
  EXPECT_NEAR(pixels[9], 128, 1);  // grey stays grey
  EXPECT_EQ(pixels[0], 255);       // P3 red: as red as sRGB goes, a touch of green and blue keeps its hue
  EXPECT_LT(pixels[1], 60);
}

TEST(ColourDeltaE, ZeroForTheSameColourAndLargeForBlackAndWhite) {
  EXPECT_NEAR(deltaE2000({10, 200, 30}, {10, 200, 30}, 2.4), 0, 1e-9);
  EXPECT_NEAR(deltaE2000({0, 0, 0}, {255, 255, 255}, 0), 100, 0.01);
  EXPECT_GT(deltaE2000({255, 0, 0}, {200, 60, 50}, 0), 10);
}

}  // namespace
}  // namespace tessel::colour
