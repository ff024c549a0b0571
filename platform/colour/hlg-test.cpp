// Standard-range pictures placed into HLG: reference points of the BT.2408 mapping and the
// table against the exact curve.
#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace tessel::colour
