/*
 * Fixes the words and the JSON shape that saved canvas settings depend on. The enum tests check
 * declaration order and convert raw strings both ways, with near misses that must give no value.
 * The record tests separate what may be left out from what must fail: a missing or null key of the
 * canvas takes its default, while a wrong type, an unknown word or half a size throws. Written
 * settings are read back and compared, so encoder and decoder have to change together.
 */
#include "core/model/canvas-settings.h"

#include <gtest/gtest.h>

namespace tessel::core {
namespace {

using tessel::json::DecodeError;

TEST(TemplateID, RawValuesExactly) {
  // Compares the whole list, so adding, removing or moving a template fails here until the
  // expected order is updated.
  EXPECT_EQ(allCases<TemplateID>(),
            (std::array{TemplateID::single, TemplateID::stack2, TemplateID::side2, TemplateID::grid4,
                        TemplateID::stack3, TemplateID::side3, TemplateID::heroLeft, TemplateID::heroTop,
                        TemplateID::weighted3}));
  const std::pair<TemplateID, const char*> raws[] = {
      {TemplateID::single, "single"},      {TemplateID::stack2, "stack-2"},     {TemplateID::side2, "side-2"},
      {TemplateID::grid4, "grid-4"},       {TemplateID::stack3, "stack-3"},     {TemplateID::side3, "side-3"},
      {TemplateID::heroLeft, "hero-left"}, {TemplateID::heroTop, "hero-top"}, {TemplateID::weighted3, "weighted-3"},
  };
  // Checks both directions, since a string that is written must also lead back to the same
  // template.
  for (const auto& [id, raw] : raws) {
    EXPECT_EQ(rawValue(id), raw);
    EXPECT_EQ(fromRawValue<TemplateID>(raw), id);
  }
  // Near misses in letter case, hyphens, spacing and number. Matching is exact, and the
  // enumerator's own spelling, as in heroLeft, is not accepted in place of hero-left.
  for (const char* unknown : {"Single", "stack2", "STACK-2", "heroLeft", "grid4", " single", "", "grid-5"}) {
    EXPECT_FALSE(fromRawValue<TemplateID>(unknown)) << unknown;
  }
}

TEST(AspectRatioID, RawValuesAreRatios) {
  auto all = allCases<AspectRatioID>();
  // The count and the two ends guard the list as a whole; the lines below sample single entries.
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all.front(), AspectRatioID::portrait916);
  EXPECT_EQ(all.back(), AspectRatioID::custom);
  EXPECT_EQ(rawValue(AspectRatioID::portrait916), "9:16");
  EXPECT_EQ(rawValue(AspectRatioID::portrait57), "5:7");
  EXPECT_EQ(rawValue(AspectRatioID::square), "1:1");
  EXPECT_EQ(rawValue(AspectRatioID::landscape169), "16:9");
  EXPECT_EQ(fromRawValue<AspectRatioID>("wallpaper"), AspectRatioID::wallpaper);
  EXPECT_EQ(fromRawValue<AspectRatioID>("5:4"), AspectRatioID::landscape54);
  // The C++ name of a ratio is not its stored word, which is 9:16.
  EXPECT_FALSE(fromRawValue<AspectRatioID>("portrait916"));
  EXPECT_FALSE(fromRawValue<AspectRatioID>("9/16"));
  EXPECT_FALSE(fromRawValue<AspectRatioID>("Custom"));
}

TEST(ExportQuality, OrderRawValuesAndShortEdges) {
  // The order is not by size: 1080p stands before 720p. The canvas geometry tests index their
  // expected sizes by this same order.
  EXPECT_EQ(allCases<ExportQuality>(), (std::array{ExportQuality::p480, ExportQuality::p1080, ExportQuality::p720,
                                                   ExportQuality::automatic, ExportQuality::p4k}));
  const std::tuple<ExportQuality, const char*, std::int64_t> cases[] = {
      {ExportQuality::p480, "480p", 480},         {ExportQuality::p1080, "1080p", 1080},
      {ExportQuality::p720, "720p", 720},         {ExportQuality::automatic, "automatic", 1080},
      {ExportQuality::p4k, "4K", 2160},
  };
  for (const auto& [quality, raw, edge] : cases) {
    EXPECT_EQ(rawValue(quality), raw);
    EXPECT_EQ(fromRawValue<ExportQuality>(raw), quality);
    // The automatic quality has a word of its own but shares the 1080 edge.
    EXPECT_EQ(shortEdge(quality), edge);
  }
  EXPECT_FALSE(fromRawValue<ExportQuality>("4k"));
  EXPECT_FALSE(fromRawValue<ExportQuality>("1080P"));
}

TEST(CanvasSettingsJson, EmptyObjectGivesTheDefaultCanvas) {
  CanvasSettings s = CanvasSettings::fromJson(Json::object());
  EXPECT_EQ(s.aspectRatio, AspectRatioID::portrait34);
  EXPECT_EQ(s.quality, ExportQuality::p1080);
  EXPECT_FALSE(s.customRatio);
  EXPECT_EQ(s.watermark, WatermarkSettings::defaultSettings());
  EXPECT_EQ(s, CanvasSettings::defaultSettings());
  // Explicit nulls must give the same settings as an empty object.
  EXPECT_EQ(CanvasSettings::fromJson(
                {{"aspectRatio", nullptr}, {"quality", nullptr}, {"customRatio", nullptr}, {"watermark", nullptr}}),
            s);

  Json written = s.toJson();
  // Three keys and not four, because an absent custom ratio is left out and not written as null.
  EXPECT_EQ(written.size(), 3u);
  EXPECT_FALSE(written.contains("customRatio"));
  EXPECT_EQ(written["aspectRatio"], "3:4");
  EXPECT_EQ(written["quality"], "1080p");
}

TEST(CanvasSettingsJson, ValuesAreKeptAsTheyStand) {
  CanvasSettings s = CanvasSettings::fromJson({{"aspectRatio", "custom"},
                                               {"quality", "4K"},
                                               {"customRatio", {{"width", 0}, {"height", -4}}},
                                               {"watermark", {{"mode", "none"}}}});
  EXPECT_EQ(s.aspectRatio, AspectRatioID::custom);
  EXPECT_EQ(s.quality, ExportQuality::p4k);
  // Decoding does not correct the terms. Raising them to 1 is left to the canvas geometry, so the
  // user's values survive a save.
  EXPECT_EQ(s.customRatio, (CustomRatio{0, -4}));
  EXPECT_EQ(s.watermark.mode, WatermarkMode::none);
  // Only the mode was given, so the watermark's text comes from its own default.
  EXPECT_EQ(s.watermark.text, "tessel");
  // Goes through real text and not just the JSON object, which covers the writer and the parser as
  // well.
  EXPECT_EQ(CanvasSettings::fromJson(tessel::json::parse(tessel::json::write(s.toJson()))), s);

  CanvasSettings wallpaper(AspectRatioID::wallpaper, ExportQuality::automatic, CustomRatio{1179, 2556},
                           WatermarkSettings::defaultSettings());
  Json written = wallpaper.toJson();
  // With a custom ratio present the fourth key appears.
  EXPECT_EQ(written.size(), 4u);
  EXPECT_EQ(written["customRatio"], (Json{{"width", 1179}, {"height", 2556}}));
  EXPECT_EQ(CanvasSettings::fromJson(written), wallpaper);
}

TEST(CanvasSettingsJson, WrongTypesUnknownStringsAndIncompleteSizesFail) {
  // Leniency ends at missing and null keys of the canvas itself. Inside a custom ratio a null
  // height fails just as a missing one does, and 4.5 is refused, not rounded. The opacity case
  // shows that an error inside the watermark reaches the caller.
  const Json cases[] = {
      {{"aspectRatio", "3:5:1"}},
      {{"aspectRatio", 0.75}},
      {{"quality", "4k"}},
      {{"quality", 1080}},
      {{"customRatio", {{"width", 3}}}},
      {{"customRatio", {{"width", 3}, {"height", nullptr}}}},
      {{"customRatio", {{"width", 3}, {"height", 4.5}}}},
      {{"customRatio", "3:4"}},
      {{"watermark", "tessel"}},
      {{"watermark", {{"opacity", "half"}}}},
      Json::array(),
      Json(3),
  };
  for (const Json& j : cases) EXPECT_THROW(CanvasSettings::fromJson(j), DecodeError) << j.dump();
}

TEST(CanvasSizeJson, BothSidesRequiredAndKeptAsTheyStand) {
  // Negative and zero sides are stored unchanged, as a size is a plain record with no limits of
  // its own.
  EXPECT_EQ(CanvasSize::fromJson({{"width", -2}, {"height", 0}}), CanvasSize(-2, 0));
  // Comparing the text also fixes the key order, width before height.
  EXPECT_EQ(tessel::json::write(CanvasSize(1080, 1920).toJson()), R"({"width":1080,"height":1920})");
  EXPECT_EQ(CustomRatio::fromJson({{"width", 16}, {"height", 9}}), (CustomRatio{16, 9}));
  // A number in quotes is not converted and 9.5 is not cut to 9; both types must refuse the same
  // inputs.
  for (const Json& j : {Json{{"width", 1}}, Json{{"height", 1}}, Json{{"width", "1"}, {"height", 1}},
                        Json{{"width", 1}, {"height", 9.5}}, Json::array()}) {
    EXPECT_THROW(CanvasSize::fromJson(j), DecodeError) << j.dump();
    EXPECT_THROW(CustomRatio::fromJson(j), DecodeError) << j.dump();
  }
}

}  // namespace
}  // namespace tessel::core
