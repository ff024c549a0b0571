/*
 * Checks the project rules by building small documents, breaking them in a known way and comparing
 * the error that comes out. The duration and per-rule tables start from validStack2, change fields
 * on the finished document and pass it to errorOf, which turns a thrown error into an optional
 * value. Because validate stops at the first broken rule, some cases also pin the order of the
 * rules.
 */
#include "core/model/project-validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "core/model/core-error.h"
#include "core/model/project-fixtures.h"

using namespace tessel::core;
using namespace tessel::core::fixtures;
namespace PV = tessel::core::ProjectValidation;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const DurationRange serviceBounds{1000, 15000};

// A valid stack-2 document: a 5 s video on top, a photo below.
ProjectDocument validStack2(std::int64_t output = 3000) {
  // Positions matter to the cases below: index 0 is the video and its top slot, index 1 the photo
  // and its bottom slot.
  return document(TemplateID::stack2, {video(id(1), 5000), photo(id(2))},
                  {place(id(1), "top"), place(id(2), "bottom")}, output);
}

// The error `validate` throws, or none.
std::optional<TesselCoreError> errorOf(const ProjectDocument& doc, std::optional<DurationRange> bounds) {
  // Other exception types are not caught, so they escape and fail the test instead of passing as a
  // broken rule.
  try {
    PV::validate(doc, bounds);
  } catch (const TesselCoreError& e) {
    return e;
  }
  return std::nullopt;
}

// The texts are written out here rather than taken from the library's constants, so a changed
// wording makes the comparisons fail.
const TesselCoreError durationError = TesselCoreError::invalidProject("Live 时长超出有效范围，精度必须为 0.1 秒");
const TesselCoreError schemaError = TesselCoreError::invalidProject("项目版本不受支持");
const TesselCoreError countError = TesselCoreError::invalidProject("素材数量与模板不匹配");
const TesselCoreError duplicateError = TesselCoreError::invalidProject("模板画格不能重复");
const TesselCoreError referenceError = TesselCoreError::invalidProject("画格素材引用无效");
const TesselCoreError photoSizeError = TesselCoreError::invalidProject("照片尺寸无效");

}  // namespace

TEST(ProjectValidation, Constants) {
  EXPECT_EQ(PV::outputDurationMs, 3000);
  EXPECT_EQ(PV::minimumSourceDurationMs, 1000);
}

TEST(ProjectValidation, DurationRule) {
  struct Case {
    std::int64_t duration;
    std::optional<DurationRange> bounds;
    bool passes;
  };
  // Both ends count as inside. 3050 fails on the grid (3050 % 100 is 50), 15100 and 4000 lie above
  // their upper ends, and -100 is on the grid but below the lower end of 100. In the last row the
  // range is reversed, so no duration fits: 1000 is already below 2000.
  const Case cases[] = {
      {999, serviceBounds, false},  {3050, serviceBounds, false}, {15100, serviceBounds, false},
      {1000, serviceBounds, true},  {15000, serviceBounds, true}, {3000, serviceBounds, true},
      {100, std::nullopt, true},    {3900, std::nullopt, true},   {4000, std::nullopt, false},
      {50, std::nullopt, false},    {0, std::nullopt, false},     {-100, std::nullopt, false},
      {kMin, std::nullopt, false},  {kMax, serviceBounds, false}, {1000, DurationRange{2000, 1000}, false},
  };
  for (const auto& c : cases) {
    ProjectDocument doc = validStack2();
    doc.outputDurationMs = c.duration;
    const auto error = errorOf(doc, c.bounds);
    if (c.passes) {
      // The message is built on failure alone, so error is not dereferenced when it is empty.
      EXPECT_FALSE(error) << c.duration << ": " << error->what();
    } else {
      EXPECT_EQ(error, durationError) << c.duration;
    }
  }
  // Without bounds the short source does not lower the upper end nor raise the lower one.
  ProjectDocument shortSource = document(TemplateID::single, {video(id(1), 1500)}, {place(id(1), "full")}, 1000);
  EXPECT_FALSE(errorOf(shortSource, std::nullopt));
}

TEST(ProjectValidation, EachRuleHasItsText) {
  struct Case {
    const char* name;
    std::function<void(ProjectDocument&)> change;
    TesselCoreError expected;
  };
  // Apart from the last two, a case breaks one rule of a valid document. The older schema case
  // sets the field directly: decoding a stored 1 would lift it to 2 and the rule would not be
  // reached. Using top twice leaves one distinct slot for two placements.
  const Case cases[] = {
      {"newer schema", [](ProjectDocument& d) { d.schemaVersion = 3; }, schemaError},
      {"older schema", [](ProjectDocument& d) { d.schemaVersion = 1; }, schemaError},
      {"too few placements", [](ProjectDocument& d) { d.templateID = TemplateID::stack3; }, countError},
      {"too many placements", [](ProjectDocument& d) { d.templateID = TemplateID::single; }, countError},
      {"slot used twice", [](ProjectDocument& d) { d.placements[1].slotID = "top"; }, duplicateError},
      {"slot of another template", [](ProjectDocument& d) { d.placements[1].slotID = "center"; }, referenceError},
      {"missing asset", [](ProjectDocument& d) { d.placements[0].sourceAssetID = id(9); }, referenceError},
      {"video of 999 ms", [](ProjectDocument& d) { d.assets[0].durationMs = 999; }, TesselCoreError::sourceTooShort()},
      {"photo 0 x 100",
       [](ProjectDocument& d) {
         d.assets[1].width = 0;
         d.assets[1].height = 100;
       },
       photoSizeError},
      {"photo 100 x 0", [](ProjectDocument& d) { d.assets[1].height = 0; }, photoSizeError},
      {"duration and count both broken: the duration first",
       [](ProjectDocument& d) {
         d.outputDurationMs = 3050;
         d.templateID = TemplateID::stack3;
       },
       durationError},
      {"unknown asset before a too-short video",
       [](ProjectDocument& d) {
         // Both placements lose their asset, so the 10 ms video is never looked up and its length
         // goes unreported.
         d.placements[1].sourceAssetID = id(9);
         d.placements[0].sourceAssetID = id(9);
         d.assets[0].durationMs = 10;
       },
       referenceError},
  };
  // Stops the test if the starting document is itself refused, since the cases below would then
  // prove nothing.
  ASSERT_FALSE(errorOf(validStack2(), serviceBounds));
  for (const auto& c : cases) {
    ProjectDocument doc = validStack2();
    c.change(doc);
    EXPECT_EQ(errorOf(doc, serviceBounds), c.expected) << c.name;
  }
}

TEST(ProjectValidation, FirstBrokenPlacementInListOrderWins) {
  // A (unknown asset) before B (too-short video): A's error.
  ProjectDocument doc = document(TemplateID::stack2, {video(id(2), 999)},
                                 {place(id(1), "top"), place(id(2), "bottom")});
  EXPECT_EQ(errorOf(doc, serviceBounds), referenceError);
  // The assets and their slots are unchanged; swapping the placements puts the 999 ms video first,
  // and its error wins.
  std::swap(doc.placements[0], doc.placements[1]);
  EXPECT_EQ(errorOf(doc, serviceBounds), TesselCoreError::sourceTooShort());
}

TEST(ProjectValidation, VideoAndLivePhotoAssets) {
  struct Case {
    const char* name;
    SourceAsset asset;
    std::optional<TesselCoreError> expected;
  };
  SourceAsset noPair = livePhoto(id(1), 2000);
  noPair.pairedRelativePath.reset();
  SourceAsset emptyPair = livePhoto(id(1), 2000);
  emptyPair.pairedRelativePath = "";
  // The 1000 ms minimum applies to videos; a Live Photo passes at 1 ms and fails at 0. The failing
  // Live Photo rows each spoil one value, so every condition is exercised on its own. A video's
  // size is not looked at, hence the 0 x 0 row that passes.
  const Case cases[] = {
      {"video of 1000 ms", video(id(1), 1000), std::nullopt},
      {"video of 999 ms", video(id(1), 999), TesselCoreError::sourceTooShort()},
      {"video without size still passes", video(id(1), 2000, 0, 0), std::nullopt},
      {"live photo", livePhoto(id(1), 2000), std::nullopt},
      {"short live photo passes", livePhoto(id(1), 1), std::nullopt},
      {"live photo without motion", livePhoto(id(1), 0), TesselCoreError::invalidLivePhoto()},
      {"live photo without motion width", livePhoto(id(1), 2000, 3024, 4032, 0, 1920),
       TesselCoreError::invalidLivePhoto()},
      {"live photo without motion height", livePhoto(id(1), 2000, 3024, 4032, 1440, 0),
       TesselCoreError::invalidLivePhoto()},
      {"live photo without photo width", livePhoto(id(1), 2000, 0, 4032), TesselCoreError::invalidLivePhoto()},
      {"live photo without photo height", livePhoto(id(1), 2000, 3024, 0), TesselCoreError::invalidLivePhoto()},
      {"live photo without paired movie", noPair, TesselCoreError::invalidLivePhoto()},
      {"live photo with an empty paired path", emptyPair, TesselCoreError::invalidLivePhoto()},
      {"photo", photo(id(1), 1, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    const ProjectDocument doc = document(TemplateID::single, {c.asset}, {place(id(1), "full")});
    EXPECT_EQ(errorOf(doc, serviceBounds), c.expected) << c.name;
  }
}

TEST(ProjectValidation, UnplacedAssetsAreNotCheckedAndTheFirstAssetWithAnIdCounts) {
  ProjectDocument doc = document(TemplateID::single, {video(id(1), 3000), video(id(2), 10), photo(id(3), 0, 0)},
                                 {place(id(1), "full")});
  // The 10 ms video and the 0 x 0 photo are ignored because validate walks the placements, not the
  // assets.
  EXPECT_FALSE(errorOf(doc, serviceBounds));
  // Now two assets share id(1). The lookup takes the front one, 10 ms long, so the error appears;
  // a lookup that took the last would find the 3000 ms video and pass.
  doc.assets.insert(doc.assets.begin(), video(id(1), 10));
  EXPECT_EQ(errorOf(doc, serviceBounds), TesselCoreError::sourceTooShort());
}

TEST(ProjectValidation, TextsAreExact) {
  EXPECT_STREQ(durationError.what(), "Live 时长超出有效范围，精度必须为 0.1 秒");
  EXPECT_STREQ(TesselCoreError::invalidSlot("top").what(), "找不到画格：top");
  EXPECT_STREQ(TesselCoreError::sourceTooShort().what(), "视频至少需要 1 秒");
  EXPECT_STREQ(TesselCoreError::invalidLivePhoto().what(), "Live Photo 缺少匹配的照片或动态资源");
}

TEST(ProjectValidation, ContentAndPaddingDurations) {
  struct Case {
    std::int64_t source, start, output, content, padding;
  };
  // With 2500 ms of source from 1000, 1500 ms are content and the remaining 1500 of 3000 padding;
  // a start of -200 counts as 0, giving 2500 and 500. In the kMin, kMax row a wrapping subtraction
  // would yield 1, so the expected content of 0 rules that out.
  const Case cases[] = {
      {5000, 1000, 3000, 3000, 0},  {2500, 1000, 3000, 1500, 1500}, {2500, -200, 3000, 2500, 500},
      {800, 1000, 3000, 0, 3000},   {0, 0, 3000, 0, 3000},          {kMin, kMax, 3000, 0, 3000},
      {kMax, kMin, kMax, kMax, 0},  {5000, 0, -100, -100, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PV::contentDurationMs(c.source, c.start, c.output), c.content) << c.source << " " << c.start;
    EXPECT_EQ(PV::paddingDurationMs(c.source, c.start, c.output), c.padding) << c.source << " " << c.start;
  }
}

TEST(ProjectValidation, DecodedHostileDocumentsAreRefusedNotCrashed) {
  // The first text has no placements, the second a duration far below the range, the third a
  // version above 2, which decoding keeps. The fourth puts extreme times and crop values through
  // the constructor's cover normalisation.
  const char* texts[] = {
      R"({"id":"00000000-0000-0000-0000-000000000001"})",
      R"({"id":"00000000-0000-0000-0000-000000000001","outputDurationMs":-9223372036854775808})",
      R"({"id":"00000000-0000-0000-0000-000000000001","schemaVersion":9223372036854775807,"outputDurationMs":3000})",
      R"({"id":"00000000-0000-0000-0000-000000000001","templateID":"grid-4","outputDurationMs":3000,
          "assets":[{"id":"00000000-0000-0000-0000-000000000002","displayName":"","relativePath":"",
                     "durationMs":9223372036854775807,"nativeCoverTimeMs":-9223372036854775808}],
          "placements":[{"id":"00000000-0000-0000-0000-000000000003","sourceAssetID":"00000000-0000-0000-0000-000000000002",
                         "slotID":"top-left","startTimeMs":-9223372036854775808,"crop":{"normalizedCenterX":1e308,
                         "normalizedCenterY":-1e308,"scale":0},"audioEnabled":true,"coverTimeMs":9223372036854775807,
                         "rotation":-9223372036854775808}]})",
  };
  for (const char* text : texts) {
    // Decoding stands outside EXPECT_THROW, so an exception raised here fails the test.
    const ProjectDocument doc = ProjectDocument::fromJsonText(text);
    EXPECT_THROW(PV::validate(doc), TesselCoreError);
    EXPECT_THROW(PV::validate(doc, serviceBounds), TesselCoreError);
  }
}
