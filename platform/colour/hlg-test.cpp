// Standard-range pictures placed into HLG: reference points of the BT.2408 mapping and the
// table against the exact curve.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/colour/colour.h"
#include "platform/colour/hlg.h"

namespace tessel::colour {
namespace {

TEST(SdrToHlg, WhiteAtSeventyFivePercentBlackAtZeroHueKept) {
  const auto white = sdrToHlg({1, 1, 1});
  for (double v : white) EXPECT_NEAR(v, 0.75, 0.002);
  for (double v : sdrToHlg({0, 0, 0})) EXPECT_EQ(v, 0);
  // Pure red stays the most red channel, and under white.
  const auto red = sdrToHlg({1, 0, 0});
  EXPECT_GT(red[0], red[1]);
  EXPECT_GT(red[0], red[2]);
  EXPECT_LT(red[0], 0.8);
}

TEST(SdrToHlg, TableFollowsTheExactMapping) {
  const SdrToHlg table;
  for (int r = 0; r < 256; r += 17) {
    for (int g = 0; g < 256; g += 51) {
      for (int b = 0; b < 256; b += 85) {
        const std::uint8_t rgb[3] = {std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)};
        std::uint16_t out[4];
        table.convert(rgb, 3, 0, 1, 2, out, 1);
        const auto exact = sdrToHlg({r / 255.0, g / 255.0, b / 255.0});
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[c] / 65535.0, exact[c], 0.01) << r << "," << g << "," << b;
        EXPECT_EQ(out[3], 65535);
      }
    }
  }
}

const Description kPq = Description::fromCodePoints(9, 16, 9, true);

TEST(HdrToHlg, PqKeepsItsHighlightsAboveStandardWhite) {
  struct Case {
    double nits, hlg;
  } cases[] = {
      {0, 0},         // black stays black
      {203, 0.75},    // HDR reference white where standard-range white sits in HLG
      {1000, 1.0},    // the reference display's peak at full signal
      {10000, 1.0},   // beyond the peak: clipped, not rolled into standard range
  };
  for (const Case& c : cases) {
    const double pq = nitsToPq(c.nits);
    for (double v : hdrToHlg(kPq, {pq, pq, pq})) EXPECT_NEAR(v, c.hlg, 0.003) << c.nits;
  }
  // Between reference white and the peak the signal rises, so highlights stay apart.
  EXPECT_GT(hdrToHlg(kPq, {nitsToPq(500), 0, 0})[0], hdrToHlg(kPq, {nitsToPq(300), 0, 0})[0]);
}

TEST(HdrToHlg, NothingToDoForHlgInBt2020AndForStandardRange) {
  EXPECT_EQ(HdrToHlg::make(Description::fromCodePoints(9, 18, 9, false)), nullptr);
  EXPECT_EQ(HdrToHlg::make(Description::fromCodePoints(1, 1, 1, false)), nullptr);
  EXPECT_NE(HdrToHlg::make(kPq), nullptr);
  // HLG with BT.709 primaries: grey passes unchanged, pure red moves inside BT.2020.
  const Description hlg709 = Description::fromCodePoints(1, 18, 1, false);
  ASSERT_NE(HdrToHlg::make(hlg709), nullptr);
  for (double v : hdrToHlg(hlg709, {0.9, 0.9, 0.9})) EXPECT_NEAR(v, 0.9, 0.002);
  const auto red = hdrToHlg(hlg709, {1, 0, 0});
  EXPECT_LT(red[0], 1.0);
  EXPECT_GT(red[1], 0.1);
}

TEST(HdrToHlg, TableFollowsTheExactMapping) {
  for (const Description& source : {kPq, Description::fromCodePoints(12, 18, 1, true)}) {
    const auto table = HdrToHlg::make(source);
    ASSERT_NE(table, nullptr);
    for (int r = 0; r <= 65535; r += 13107) {
      for (int g = 0; g <= 65535; g += 21845) {
        for (int b = 0; b <= 65535; b += 32767) {
          std::uint16_t px[4] = {std::uint16_t(r), std::uint16_t(g), std::uint16_t(b), 1234};
          table->convert(px, 1);
          const auto exact = hdrToHlg(source, {r / 65535.0, g / 65535.0, b / 65535.0});
          for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c] / 65535.0, exact[c], 0.01) << source.text() << r << "," << g << "," << b;
          EXPECT_EQ(px[3], 1234);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessel::colour
