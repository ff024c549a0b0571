/*
 * Checks the watermark settings from raw enum names through construction, later edits and JSON to
 * the typography and layout arithmetic. Several tests run a table of inputs against expected
 * values and stream the input into the failure message. `make` builds settings through the real
 * constructor, so the text and number bounds are exercised there, and the JSON tests then show
 * that decoding ends in the same bounds.
 */
#include "core/model/watermark-settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessel::core {
namespace {

using tessel::json::DecodeError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fills the enum fields with fixed choices that differ from the defaults, and leaves opacity and
// size at 1, which lies inside both ranges and passes unchanged.
WatermarkSettings make(std::string text, double opacity = 1, double sizeScale = 1) {
  return WatermarkSettings(WatermarkMode::custom, std::move(text), opacity, std::nullopt,
                           WatermarkPosition::bottomLeft, WatermarkIconShape::circle, sizeScale,
                           WatermarkIconPosition::trailing);
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(WatermarkEnums, RawValuesAreCaseNamesInDeclaredOrder) {
  EXPECT_EQ(allCases<WatermarkMode>(),
            (std::array{WatermarkMode::tessel, WatermarkMode::none, WatermarkMode::custom}));
  EXPECT_EQ(rawValue(WatermarkMode::none), "none");
  EXPECT_EQ(rawValue(WatermarkPosition::bottomCenter), "bottomCenter");
  EXPECT_EQ(rawValue(WatermarkIconShape::rounded), "rounded");
  EXPECT_EQ(rawValue(WatermarkIconPosition::trailing), "trailing");
  EXPECT_EQ(fromRawValue<WatermarkPosition>("bottomRight"), WatermarkPosition::bottomRight);
  // Matching is case-sensitive and has no fallback: a capital first letter or an empty string
  // gives an empty optional.
  EXPECT_FALSE(fromRawValue<WatermarkPosition>("BottomRight"));
  EXPECT_FALSE(fromRawValue<WatermarkMode>("Tessel"));
  EXPECT_FALSE(fromRawValue<WatermarkIconShape>(""));
}

TEST(WatermarkEnums, CornerRatios) {
  EXPECT_EQ(cornerRatio(WatermarkIconShape::square), 0);
  EXPECT_EQ(cornerRatio(WatermarkIconShape::rounded), 0.21428571428571427);
  EXPECT_EQ(cornerRatio(WatermarkIconShape::circle), 0.5);
}

TEST(WatermarkSettings, TextKeepsAtMost32UserPerceivedCharacters) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const std::string e_acute = "e\xCC\x81";                       // e + combining acute: one character
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ emoji
  // Counting bytes or code points would fail here: one family emoji takes 18 bytes and five code
  // points yet counts once. The last case puts the two-code-point letter in place 32, where it
  // must survive whole while "zz" goes.
  const Case cases[] = {
      {repeat("a", 40), repeat("a", 32)},
      {repeat("a", 32), repeat("a", 32)},
      {"", "tessel"},
      {" ", " "},
      {repeat("水", 33), repeat("水", 32)},
      {repeat(e_acute, 33), repeat(e_acute, 32)},
      {repeat(family, 34), repeat(family, 32)},
      {repeat("a", 31) + e_acute + "zz", repeat("a", 31) + e_acute},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make(c.given).text, c.kept) << c.given;
    EXPECT_EQ(boundedWatermarkText(c.given), c.kept);
  }
}

TEST(WatermarkSettings, OpacityAndSizeAreBroughtIntoRange) {
  struct Case {
    double given, opacity, sizeScale;
  };
  // Each input serves as both opacity and size, so 0.2 stays as an opacity but rises to 0.5 as a
  // size, and 1.5 falls to 1 as an opacity but stays as a size. Infinities and NaN become 1 rather
  // than the nearest limit: minus infinity gives 1, while -1 gives 0.1 and 0.5.
  const Case cases[] = {
      {0, 0.1, 0.5},  {5, 1, 2},      {kNaN, 1, 1},   {-kInf, 1, 1}, {kInf, 1, 1},
      {0.2, 0.2, 0.5}, {3, 1, 2},     {0.7, 0.7, 0.7}, {1.5, 1, 1.5}, {-1, 0.1, 0.5},
  };
  for (const Case& c : cases) {
    WatermarkSettings s = make("x", c.given, c.given);
    EXPECT_EQ(s.opacity, c.opacity) << c.given;
    EXPECT_EQ(s.sizeScale, c.sizeScale) << c.given;
  }
}

TEST(WatermarkSettings, LaterChangesAreStoredRawAndBoundedOnRead) {
  // `defaultSettings()` hands out a shared constant, so the test edits a copy.
  WatermarkSettings s = WatermarkSettings::defaultSettings();
  s.opacity = 0;
  s.sizeScale = kNaN;
  EXPECT_EQ(s.opacity, 0);
  EXPECT_EQ(s.effectiveOpacity(), 0.1);
  EXPECT_EQ(s.effectiveSizeScale(), 1);
  s.sizeScale = 9;
  EXPECT_EQ(s.effectiveSizeScale(), 2);
}

TEST(WatermarkSettings, DefaultIsTheProductMark) {
  const WatermarkSettings& d = WatermarkSettings::defaultSettings();
  EXPECT_EQ(d.mode, WatermarkMode::tessel);
  EXPECT_EQ(d.text, "tessel");
  EXPECT_EQ(d.opacity, 1);
  EXPECT_FALSE(d.customIconData);
  EXPECT_EQ(d.position, WatermarkPosition::bottomCenter);
  EXPECT_EQ(d.iconPosition, WatermarkIconPosition::leading);
  EXPECT_EQ(d.iconShape, WatermarkIconShape::rounded);
  EXPECT_EQ(d.sizeScale, 1);
  EXPECT_EQ(&d, &WatermarkSettings::defaultSettings());
}

TEST(WatermarkSettingsJson, MissingOrNullKeysTakeTheDefaults) {
  EXPECT_EQ(WatermarkSettings::fromJson(Json::object()), WatermarkSettings::defaultSettings());
  Json nulls = Json::object();
  // An explicit null leaves the key present in the object, which is a different input from the
  // empty object above but must decode the same way.
  for (const char* key : {"mode", "text", "opacity", "customIconData", "position", "iconShape", "sizeScale",
                          "iconPosition"}) {
    nulls[key] = nullptr;
  }
  EXPECT_EQ(WatermarkSettings::fromJson(nulls), WatermarkSettings::defaultSettings());
}

TEST(WatermarkSettingsJson, DecodingAppliesTheSettingsRules) {
  Json value = {{"text", ""}, {"opacity", 0}, {"sizeScale", 3}, {"mode", "custom"}};
  WatermarkSettings s = WatermarkSettings::fromJson(value);
  EXPECT_EQ(s.text, "tessel");
  EXPECT_EQ(s.opacity, 0.1);
  EXPECT_EQ(s.sizeScale, 2);
  EXPECT_EQ(s.mode, WatermarkMode::custom);
  EXPECT_EQ(WatermarkSettings::fromJson({{"text", repeat("b", 40)}}).text, repeat("b", 32));
}

TEST(WatermarkSettingsJson, WrongTypesAndUnknownStringsFail) {
  // Leniency covers absent and null keys, not bad values: a number given as a string, a boolean
  // given as a number, malformed base64 and a wrongly cased name each fail, as does a top level
  // that is no object.
  const Json cases[] = {
      {{"mode", "Tessel"}},       {{"mode", 1}},          {{"text", 5}},
      {{"opacity", "1"}},         {{"opacity", true}},    {{"customIconData", 12}},
      {{"customIconData", "%%"}}, {{"position", "left"}}, {{"iconShape", "Rounded"}},
      {{"sizeScale", Json::array()}}, {{"iconPosition", "before"}}, Json::array(),
      Json("tessel"),
  };
  for (const Json& value : cases) {
    EXPECT_THROW(WatermarkSettings::fromJson(value), DecodeError) << value.dump();
  }
}

TEST(WatermarkSettingsJson, WritesSevenOrEightKeysAndReadsBack) {
  Json d = WatermarkSettings::defaultSettings().toJson();
  EXPECT_EQ(d.size(), 7u);
  EXPECT_FALSE(d.contains("customIconData"));
  EXPECT_EQ(d["mode"], "tessel");
  EXPECT_EQ(d["iconShape"], "rounded");
  EXPECT_EQ(d["iconPosition"], "leading");

  // The icon bytes include 0 and 0xFF, so the round trip shows that binary data survives. Six
  // bytes encode to eight base64 characters without padding.
  WatermarkSettings custom(WatermarkMode::custom, "我的水印", 0.35, Bytes{0x89, 'P', 'N', 'G', 0, 0xFF},
                           WatermarkPosition::bottomRight, WatermarkIconShape::square, 1.25,
                           WatermarkIconPosition::trailing);
  Json written = custom.toJson();
  EXPECT_EQ(written.size(), 8u);
  EXPECT_EQ(written["customIconData"], "iVBORwD/");
  // Goes through written text and back, not just the in-memory tree, so number formatting and the
  // non-ASCII text are tested as well.
  EXPECT_EQ(WatermarkSettings::fromJson(tessel::json::parse(tessel::json::write(written))), custom);
  EXPECT_EQ(WatermarkSettings::fromJson(d), WatermarkSettings::defaultSettings());
}

TEST(WatermarkTypography, TracksOnlyPureAscii) {
  EXPECT_DOUBLE_EQ(WatermarkTypography::tracking("abc", 20), 0.4);
  // Empty text has no byte above 127, so it counts as ASCII and gets 10 * 0.02 = 0.2.
  EXPECT_DOUBLE_EQ(WatermarkTypography::tracking("", 10), 0.2);
  EXPECT_EQ(WatermarkTypography::tracking("ab水", 20), 0);
  EXPECT_EQ(WatermarkTypography::tracking("caf\xC3\xA9", 20), 0);
  EXPECT_EQ(WatermarkTypography::fontName, "PingFangSC-Medium");
}

TEST(WatermarkLayout, OpticalCenterOffset) {
  struct Case {
    double textWidth, iconSize, spacing;
    WatermarkIconPosition position;
    double expected;
  };
  // Moving the icon to the other side flips the sign: widths 100 and 20 with spacing 10 give 16.5
  // or -16.5. Spacing -5 counts as 0, and a zero icon, a zero text width or a NaN text width
  // yields no shift.
  const Case cases[] = {
      {100, 20, 10, WatermarkIconPosition::leading, 16.5},
      {100, 20, 10, WatermarkIconPosition::trailing, -16.5},
      {100, 20, -5, WatermarkIconPosition::leading, 17},
      {100, 0, 10, WatermarkIconPosition::leading, 0},
      {0, 20, 10, WatermarkIconPosition::trailing, 0},
      {kNaN, 20, 10, WatermarkIconPosition::leading, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(WatermarkLayout::opticalCenterOffset(c.textWidth, c.iconSize, c.spacing, c.position), c.expected,
                1e-9)
        << c.textWidth << " " << c.iconSize << " " << c.spacing;
  }
}

}  // namespace
}  // namespace tessel::core
