// Watermark geometry: unit, margins, size factor, opacity floor, fitting and placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/engine/engine-test-support.h"
#include "core/engine/watermark.h"
#include "platform/json/json.h"

namespace tessel::core {
namespace {

namespace fs = std::filesystem;

WatermarkSettings settings(WatermarkMode mode, std::string text = "", WatermarkPosition position = WatermarkPosition::bottomCenter,
                           double opacity = 1, double scale = 1,
                           WatermarkIconPosition icon = WatermarkIconPosition::leading) {
  return WatermarkSettings(mode, std::move(text), opacity, std::nullopt, position, WatermarkIconShape::rounded, scale,
                           icon);
}

TEST(Watermark, NoneDrawsNothing) { EXPECT_FALSE(makeWatermark(settings(WatermarkMode::none), 1080, 1920)); }

TEST(Watermark, LayoutOnA1080WideCanvas) {
  auto image = makeWatermark(settings(WatermarkMode::tessel), 1080, 1920);
  ASSERT_TRUE(image);
  const auto& l = image->layout;
  EXPECT_EQ(image->width, 1080);
  EXPECT_EQ(image->height, 1920);
  EXPECT_DOUBLE_EQ(l.unit, 3);
  EXPECT_DOUBLE_EQ(l.margin, 42);
  EXPECT_DOUBLE_EQ(l.fontSize, 42);
  ASSERT_TRUE(l.icon);
  EXPECT_DOUBLE_EQ(l.icon->width, 42);
  // Text bottom m above the bottom edge; the icon leads the text by its size plus 12 px.
  EXPECT_NEAR(l.textBounds.y + l.textBounds.height, 1920 - 42, 1e-9);
  EXPECT_NEAR(l.textBounds.x - (l.icon->x + l.icon->width), 12, 1e-9);
  // The icon is centred on the text's bounds.
  EXPECT_NEAR(l.icon->y + l.icon->height / 2, l.textBounds.y + l.textBounds.height / 2, 1e-9);
  // Optical centring: 0.55 × text centre + 0.45 × icon centre on the canvas's centre line.
  const double textCentre = l.textBounds.x + l.textBounds.width / 2, iconCentre = l.icon->x + l.icon->width / 2;
  EXPECT_NEAR(0.55 * textCentre + 0.45 * iconCentre, 540, 1e-6);
  // Pixels exist only along the bottom edge.
  for (int y = 0; y < 1920 - 200; y += 7) EXPECT_EQ(image->pixels[std::size_t(y) * image->stride + 540 * 4 + 3], 0);
}

TEST(Watermark, ScaleAndOpacityAreLimited) {
  struct Case {
    double scale, opacity, font, alpha;
  } cases[] = {{5, 0, 84, 0.1}, {0.1, 1.5, 21, 1}, {std::nan(""), std::nan(""), 42, 1}};
  for (const Case& c : cases) {
    auto image = makeWatermark(settings(WatermarkMode::custom, "Hi", WatermarkPosition::bottomLeft, c.opacity, c.scale),
                               1080, 1920);
    ASSERT_TRUE(image);
    EXPECT_DOUBLE_EQ(image->layout.fontSize, c.font);
    EXPECT_DOUBLE_EQ(image->layout.opacity, c.alpha);
    EXPECT_FALSE(image->layout.icon);  // custom without icon data
    EXPECT_NEAR(image->layout.textBounds.x, 42, 1e-9);
  }
}

TEST(Watermark, TextRulesAndFitting) {
  auto blank = makeWatermark(settings(WatermarkMode::custom, "   \n"), 1080, 1920);
  EXPECT_EQ(blank->layout.text, "tessel");
  auto longText = makeWatermark(settings(WatermarkMode::custom, std::string(40, 'a')), 1080, 1920);
  EXPECT_EQ(longText->layout.text, std::string(32, 'a'));
  // Too wide for a narrow canvas: shrunk in one step to the room between the margins.
  auto narrow = makeWatermark(settings(WatermarkMode::custom, "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", WatermarkPosition::bottomRight), 360, 640);
  ASSERT_TRUE(narrow);
  EXPECT_LT(narrow->layout.fontSize, 14);
  // Glyph metrics round at the new size, so the width lands just inside the room.
  EXPECT_LE(narrow->layout.textBounds.width, 360 - 28 + 0.5);
  EXPECT_GT(narrow->layout.textBounds.width, (360 - 28) * 0.97);
  EXPECT_NEAR(narrow->layout.textBounds.x + narrow->layout.textBounds.width, 360 - 14, 0.5);
  // A 2-pixel canvas draws at the unit's floor.
  auto tiny = makeWatermark(settings(WatermarkMode::tessel), 2, 2);
  EXPECT_NEAR(tiny->layout.fontSize, 0.14, 1e-12);
}

TEST(Watermark, TrailingIconAtTheRightMargin) {
  auto image = makeWatermark(settings(WatermarkMode::tessel, "", WatermarkPosition::bottomRight, 1, 1,
                                      WatermarkIconPosition::trailing),
                             1080, 1920);
  ASSERT_TRUE(image && image->layout.icon);
  EXPECT_NEAR(image->layout.icon->x + image->layout.icon->width, 1080 - 42, 1e-9);
  EXPECT_LT(image->layout.textBounds.x, image->layout.icon->x);
}

TEST(Watermark, CommandReportsTheLayout) {
  enginetest::TempDir dir;
  const auto run = enginetest::runEngine(
      dir.path(), "watermark",
      Json{{"settings", settings(WatermarkMode::tessel).toJson()}, {"width", 1080}, {"height", 1920}});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.json()["fontSize"], 42);
  EXPECT_EQ(run.json()["margin"], 42);
}

// Through the command: Unicode blanks trimmed, and a custom icon in any still format the
// image layer reads (a JPEG icon used to be dropped without a word).
TEST(Watermark, CommandTrimsUnicodeBlanksAndTakesIconsOfEveryStillFormat) {
  enginetest::TempDir dir;
  auto iconOf = [&](const std::string& extension) -> Bytes {
    const fs::path path = dir / ("icon." + extension);
    EXPECT_EQ(av::testing::run("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=orange:size=40x30",
                                          "-frames:v", "1", path.string()}),
              0);
    const std::string bytes = enginetest::readFile(path);
    return Bytes(bytes.begin(), bytes.end());
  };
  struct Case {
    std::string name, text;
    std::optional<Bytes> icon;
    std::string drawn;
    bool hasIcon;
  } cases[] = {
      {"ideographic spaces only", "\u3000\u3000", std::nullopt, "tessel", false},
      {"no-break and em spaces around", "\u00a0\u2003Hi\u3000\n", std::nullopt, "Hi", false},
      {"inner space kept", "\u3000a\u3000b\u3000", std::nullopt, "a\u3000b", false},
      {"JPEG icon", "Hi", iconOf("jpg"), "Hi", true},
      {"PNG icon", "Hi", iconOf("png"), "Hi", true},
      {"TIFF icon", "Hi", iconOf("tiff"), "Hi", true},
      {"data that is no picture", "Hi", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}, "Hi", false},
  };
  for (const Case& c : cases) {
    const WatermarkSettings custom(WatermarkMode::custom, c.text, 1, c.icon, WatermarkPosition::bottomLeft,
                                   WatermarkIconShape::rounded, 1, WatermarkIconPosition::leading);
    const auto run = enginetest::runEngine(dir.path(), "watermark",
                                           Json{{"settings", custom.toJson()}, {"width", 1080}, {"height", 1920}});
    ASSERT_EQ(run.status, 0) << c.name << run.out;
    const Json layout = run.json();
    EXPECT_EQ(layout["text"], c.drawn) << c.name;
    EXPECT_EQ(json::detail::find(layout, "icon") != nullptr, c.hasIcon) << c.name;
  }
}

// The shadow is blurred by 0.8 u: it fades over several pixels on every side of the icon, where
// a hard offset copy would end in one step (and show nothing beside the icon).
TEST(Watermark, ShadowEdgeIsBlurred) {
  auto image = makeWatermark(settings(WatermarkMode::tessel, "", WatermarkPosition::bottomLeft), 1080, 1920);
  ASSERT_TRUE(image && image->layout.icon);
  const Rect icon = *image->layout.icon;  // u = 3: shadow 1.5 px down, blur σ 1.2 px
  auto alphaAt = [&](int x, int y) { return int(image->pixels[std::size_t(y) * image->stride + std::size_t(x) * 4 + 3]); };
  const int cx = int(icon.x + icon.width / 2), bottom = int(std::ceil(icon.y + icon.height));
  // Below the icon: the shadow's alpha falls step by step to nothing.
  std::vector<int> below;
  for (int y = bottom + 1; y < bottom + 8; ++y) below.push_back(alphaAt(cx, y));
  EXPECT_GT(below.front(), 0);
  EXPECT_EQ(below.back(), 0);
  EXPECT_TRUE(std::is_sorted(below.rbegin(), below.rend()));
  EXPECT_GE(std::set<int>(below.begin(), below.end()).size(), 4u);
  // Beside the icon, to its left, the blur reaches out too; its peak stays under 0.32 × 255.
  const int left = int(std::floor(icon.x)) - 1, cy = int(icon.y + icon.height / 2);
  EXPECT_GT(alphaAt(left, cy), 0);
  EXPECT_LE(alphaAt(left, cy), 82);
  EXPECT_EQ(alphaAt(left - 6, cy), 0);
}

}  // namespace
}  // namespace tessel::core
