/*
 * These tests pin how a project document is built, decoded from JSON, written back and compared.
 * Most JSON tests start from a document holding only an id, or from the fully filled `sample`,
 * change one thing and look at the decoded value or the DecodeError. Round trips compare whole
 * documents with `==`, so they are only as strong as that operator, which has a test of its own
 * changing one field at a time. Cover times get special care because both the constructor and the
 * decoder adjust them.
 */
#include "core/model/project-document.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel::core {
namespace {

using tessel::json::DecodeError;

// The ids are in upper case, the form the writer produces. `kDocID` contains letters, so the
// lower-case spelling tried in `IdIsRequired` really differs from it. `kMissingID` belongs to no
// asset.
const Uuid kDocID = *Uuid::parse("0F0E0D0C-0B0A-4908-8706-050403020100");
const Uuid kPhotoID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kVideoID = *Uuid::parse("66666666-7777-4888-8999-AAAAAAAAAAAA");
const Uuid kMissingID = *Uuid::parse("BBBBBBBB-CCCC-4DDD-8EEE-FFFFFFFFFFFF");

}  // namespace

// Failures show the document as JSON text rather than bytes.
void PrintTo(const ProjectDocument& d, std::ostream* os) { *os << d.toJsonText(); }

namespace {

// Returns 0 when decoding succeeds, so a test expecting an error code also fails if the document
// is accepted. Exceptions of another type are not caught and fail the test by themselves.
int decodeErrorCode(const Json& value) {
  try {
    ProjectDocument::fromJson(value);
  } catch (const DecodeError& e) {
    return e.code();
  }
  return 0;
}

// Holds enough keys for a placement to decode. Others, such as `rotation`, are left out, so the
// decoder has to supply them. Tests that need a broken placement erase a key from this one.
Json placementJson(const Uuid& id, const Uuid& asset, const char* slot, std::int64_t start, std::int64_t cover) {
  return {{"id", id.text()},
          {"sourceAssetID", asset.text()},
          {"slotID", slot},
          {"startTimeMs", start},
          {"crop", {{"normalizedCenterX", 0.5}, {"normalizedCenterY", 0.5}, {"scale", 1}}},
          {"audioEnabled", true},
          {"coverTimeMs", cover}};
}

// A two-slot document: a photo on top, a long video at the bottom.
ProjectDocument sample() {
  // Nearly every value differs from the decoder's default, so a field lost in writing or reading
  // shows up as an inequality. The photo and the video between them exercise both kinds of asset.
  std::vector<SourceAsset> assets = {
      SourceAsset::photo(kPhotoID, "照片.jpg", "media/photo.jpg", 3024, 4032, "public.jpeg"),
      SourceAsset(kVideoID, "clip.mov", "media/clip.mov", 10000, 1920, 1080, "avc1", SourceAssetKind::video,
                  std::nullopt, true, 4200),
  };
  // Both cover times are whole hundreds below the output length of 2500. The second placement
  // differs from the first in its flags, crop, cover source and rotation, so swapped or shared
  // values would be noticed.
  std::vector<Placement> placements = {
      Placement(*Uuid::parse("00000000-0000-4000-8000-000000000001"), kPhotoID, "top", 0, true, CropPosition(0.5, 0.5, 1), false, 1200,
                CoverSource::originalPhoto, 0),
      Placement(*Uuid::parse("00000000-0000-4000-8000-000000000002"), kVideoID, "bottom", 2500, false, CropPosition(0.25, 0.75, 1.5), true, 900,
                CoverSource::legacy, 90),
  };
  CanvasSettings canvas(AspectRatioID::custom, ExportQuality::p4k, CustomRatio{5, 4},
                        WatermarkSettings(WatermarkMode::custom, "我的作品", 0.6, Bytes{1, 2, 3},
                                          WatermarkPosition::bottomRight, WatermarkIconShape::circle, 1.5,
                                          WatermarkIconPosition::trailing));
  return ProjectDocument(kDocID, "周末", TemplateID::stack2, canvas, assets, placements,
                         *coding::parseTimestamp("2026-03-01T12:00:00.125Z"), 2500, WallpaperMotionCurve::easeOut);
}

TEST(WallpaperMotionCurve, RawValues) {
  EXPECT_EQ(allCases<WallpaperMotionCurve>(),
            (std::array{WallpaperMotionCurve::uniform, WallpaperMotionCurve::easeIn, WallpaperMotionCurve::easeOut,
                        WallpaperMotionCurve::easeInOut}));
  // Raw values are matched exactly, including case. The hyphenated style of template ids such as
  // `stack-2` does not apply to curves.
  EXPECT_EQ(rawValue(WallpaperMotionCurve::easeInOut), "easeInOut");
  EXPECT_FALSE(fromRawValue<WallpaperMotionCurve>("ease-in"));
  EXPECT_FALSE(fromRawValue<WallpaperMotionCurve>("EaseIn"));
}

TEST(ProjectDocument, InitializerStoresValuesAtTheCurrentSchema) {
  ProjectDocument d = sample();
  // The literal 2 is deliberate: raising the schema version breaks this test, along with the ones
  // that expect older versions to be lifted to 2.
  EXPECT_EQ(ProjectDocument::currentSchemaVersion, 2);
  EXPECT_EQ(d.schemaVersion, 2);
  EXPECT_EQ(d.id(), kDocID);
  EXPECT_EQ(d.name, "周末");
  EXPECT_EQ(d.templateID, TemplateID::stack2);
  EXPECT_EQ(d.assets.size(), 2u);
  EXPECT_EQ(d.placements.size(), 2u);
  EXPECT_EQ(d.outputDurationMs, 2500);
  EXPECT_EQ(d.motionCurve, WallpaperMotionCurve::easeOut);
  EXPECT_FALSE(d.placements[1].segmentStartInitialized);
  // The start equals the whole output length and is still stored unchanged, as the constructor
  // does not pull start times into range.
  EXPECT_EQ(d.placements[1].startTimeMs, 2500);
}

TEST(ProjectDocumentJson, OnlyIdGivesEveryDefault) {
  // The default for `updatedAt` is the current time, so the test can only bracket it between two
  // clock readings.
  Timestamp before = std::chrono::system_clock::now();
  ProjectDocument d = ProjectDocument::fromJson({{"id", kDocID.text()}});
  Timestamp after = std::chrono::system_clock::now();
  EXPECT_EQ(d.id(), kDocID);
  EXPECT_EQ(d.schemaVersion, 2);
  EXPECT_EQ(d.name, "未命名作品");
  EXPECT_EQ(d.templateID, TemplateID::single);
  EXPECT_EQ(d.canvas, CanvasSettings::defaultSettings());
  EXPECT_EQ(d.canvas.aspectRatio, AspectRatioID::portrait34);
  EXPECT_EQ(d.canvas.quality, ExportQuality::p1080);
  EXPECT_TRUE(d.assets.empty());
  EXPECT_TRUE(d.placements.empty());
  EXPECT_GE(d.updatedAt, before);
  EXPECT_LE(d.updatedAt, after);
  EXPECT_EQ(d.outputDurationMs, 3000);
  EXPECT_EQ(d.motionCurve, WallpaperMotionCurve::uniform);

  // An explicit null has to act like a missing key for each of the nine optional keys.
  Json nulls = {{"id", kDocID.text()}};
  for (const char* key : {"schemaVersion", "name", "templateID", "canvas", "assets", "placements", "updatedAt",
                          "outputDurationMs", "motionCurve"}) {
    nulls[key] = nullptr;
  }
  ProjectDocument fromNulls = ProjectDocument::fromJson(nulls);
  // Each decoding reads the clock for itself, so the times are made equal before the rest is
  // compared.
  fromNulls.updatedAt = d.updatedAt;
  EXPECT_EQ(fromNulls, d);
}

TEST(ProjectDocumentJson, IdIsRequired) {
  // A missing id and a null id share one code, while an id of the wrong type or form gives
  // another. The text without hyphens is malformed, but lower-case letters are accepted and equal
  // the upper-case id.
  EXPECT_EQ(decodeErrorCode(Json::object()), 4865);
  EXPECT_EQ(decodeErrorCode({{"id", nullptr}}), 4865);
  EXPECT_EQ(decodeErrorCode({{"id", "0f0e0d0c0b0a49088706050403020100"}}), 4864);
  EXPECT_EQ(decodeErrorCode({{"id", 42}}), 4864);
  EXPECT_EQ(ProjectDocument::fromJson({{"id", "0f0e0d0c-0b0a-4908-8706-050403020100"}}).id(), kDocID);
}

TEST(ProjectDocumentJson, SchemaVersionIsLiftedToTwo) {
  // Everything below 2 is lifted, negative numbers included. Higher versions stay as they are, so
  // a document with version 3 is not relabelled as 2.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {-5, 2}, {3, 3}, {99, 99}};
  for (const auto& [given, kept] : cases) {
    EXPECT_EQ(ProjectDocument::fromJson({{"id", kDocID.text()}, {"schemaVersion", given}}).schemaVersion, kept)
        << given;
  }
}

TEST(ProjectDocumentJson, PresentValuesAreKept) {
  // Defaults replace only absent or null values. An empty name and a negative or zero duration are
  // present, so they must not turn into the default title or 3000.
  Json j = {{"id", kDocID.text()}, {"name", ""}, {"outputDurationMs", -300}, {"motionCurve", "easeInOut"},
            {"templateID", "grid-4"}};
  ProjectDocument d = ProjectDocument::fromJson(j);
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.outputDurationMs, -300);
  EXPECT_EQ(d.motionCurve, WallpaperMotionCurve::easeInOut);
  EXPECT_EQ(d.templateID, TemplateID::grid4);
  j["outputDurationMs"] = 0;
  EXPECT_EQ(ProjectDocument::fromJson(j).outputDurationMs, 0);
}

TEST(ProjectDocumentJson, UnusableValuesFailInsteadOfDefaulting) {
  // Starting from a complete document and replacing one key at a time ties each failure to that
  // one value.
  const Json good = ProjectDocument::fromJson({{"id", kDocID.text()}}).toJson();
  Json badAsset = Json::array({Json{{"id", kPhotoID.text()}, {"displayName", "x"}}});
  // The placement would decode as built; erasing `audioEnabled` is its only defect, which shows
  // that this key is required.
  Json badPlacement = Json::array({placementJson(Uuid::random(), kPhotoID, "top", 0, 0)});
  badPlacement[0].erase("audioEnabled");
  // The rows cover wrong types, fractions where whole numbers are needed, 1e30 beyond the 64-bit
  // range, and near misses in spelling. `stack2` is the enumerator's name, whereas the stored text
  // is `stack-2`.
  const std::pair<const char*, Json> cases[] = {
      {"schemaVersion", "2"},
      {"schemaVersion", 2.5},
      {"name", 5},
      {"templateID", "Single"},
      {"templateID", "stack2"},
      {"templateID", "grid-5"},
      {"canvas", "3:4"},
      {"canvas", {{"quality", "4k"}}},
      {"assets", Json::object()},
      {"assets", badAsset},
      {"assets", Json::array({nullptr})},
      {"placements", badPlacement},
      {"placements", Json::array({1})},
      {"updatedAt", 1700000000},
      {"updatedAt", "yesterday"},
      {"outputDurationMs", "3000"},
      {"outputDurationMs", 3000.5},
      {"outputDurationMs", 1e30},
      {"motionCurve", "ease-in"},
      {"motionCurve", true},
  };
  for (const auto& [key, value] : cases) {
    Json j = good;
    j[key] = value;
    EXPECT_THROW(ProjectDocument::fromJson(j), DecodeError) << key << " = " << value.dump();
  }
  EXPECT_THROW(ProjectDocument::fromJson(Json::array()), DecodeError);
  EXPECT_THROW(ProjectDocument::fromJson(Json("doc")), DecodeError);
}

TEST(ProjectDocumentJson, UnknownKeysAreIgnored) {
  Json j = sample().toJson();
  // Unknown keys are planted at the top level, inside the canvas and inside an asset, because each
  // of these objects is decoded separately.
  j["extra"] = {{"deep", Json::array({1, 2, 3})}};
  j["canvas"]["future"] = true;
  j["assets"][0]["future"] = "x";
  EXPECT_EQ(ProjectDocument::fromJson(j), sample());
}

TEST(ProjectDocumentJson, WritesAllTenKeysAndRoundTrips) {
  ProjectDocument bare = ProjectDocument::fromJson({{"id", kDocID.text()}});
  Json written = bare.toJson();
  // The count catches a key that is added or dropped without this test being updated. Empty lists
  // are written as empty arrays rather than left out.
  EXPECT_EQ(written.size(), 10u);
  EXPECT_EQ(written["id"], "0F0E0D0C-0B0A-4908-8706-050403020100");
  EXPECT_EQ(written["schemaVersion"], 2);
  EXPECT_EQ(written["name"], "未命名作品");
  EXPECT_EQ(written["templateID"], "single");
  EXPECT_EQ(written["assets"], Json::array());
  EXPECT_EQ(written["placements"], Json::array());
  EXPECT_EQ(written["outputDurationMs"], 3000);
  EXPECT_EQ(written["motionCurve"], "uniform");
  EXPECT_TRUE(written["updatedAt"].is_string());

  // The bare document carries a time read from the clock and the sample a fixed one with
  // milliseconds, so the round trip covers both.
  for (const ProjectDocument& d : {bare, sample()}) {
    EXPECT_EQ(ProjectDocument::fromJsonText(d.toJsonText()), d);
  }
  Json full = sample().toJson();
  EXPECT_EQ(full["templateID"], "stack-2");
  EXPECT_EQ(full["updatedAt"], "2026-03-01T12:00:00.125Z");
  EXPECT_EQ(full["canvas"]["aspectRatio"], "custom");
  // Icon bytes are written as Base64: the sample's bytes 1, 2, 3 become `AQID`.
  EXPECT_EQ(full["canvas"]["watermark"]["customIconData"], "AQID");
  EXPECT_EQ(full["motionCurve"], "easeOut");
  EXPECT_EQ(full["placements"][1]["rotation"], 90);
}

TEST(ProjectDocument, CoversAreNormalisedByInitializerAndDecoding) {
  // Output 3000: a photo's cover is bounded by 2900, a placement without an asset is left alone.
  auto covers = [](const ProjectDocument& d) {
    std::vector<std::int64_t> out;
    for (const Placement& p : d.placements) out.push_back(p.coverTimeMs);
    return out;
  };
  // With an output of 3000, the first cover goes from 1234 to 1200, a whole hundred, and the third
  // from 4000 down to 2900. The second names an asset that is not in the list and stays at 1234.
  // The start of -20 is not adjusted.
  Json j = {{"id", kDocID.text()},
            {"outputDurationMs", 3000},
            {"assets", Json::array({SourceAsset::photo(kPhotoID, "p", "p.jpg", 10, 10, "public.jpeg").toJson()})},
            {"placements", Json::array({placementJson(Uuid::random(), kPhotoID, "a", 0, 1234),
                                        placementJson(Uuid::random(), kMissingID, "b", 0, 1234),
                                        placementJson(Uuid::random(), kPhotoID, "c", -20, 4000)})}};
  ProjectDocument decoded = ProjectDocument::fromJson(j);
  EXPECT_EQ(covers(decoded), (std::vector<std::int64_t>{1200, 1234, 2900}));
  EXPECT_EQ(decoded.placements[2].startTimeMs, -20);

  std::vector<Placement> raw;
  // Placements decoded on their own still hold the raw cover times. Passing `decoded.placements`
  // instead would hand the constructor values that are already adjusted and prove nothing.
  for (const Json& p : j["placements"]) raw.push_back(Placement::fromJson(p));
  ProjectDocument made(kDocID, "n", TemplateID::single, CanvasSettings::defaultSettings(), decoded.assets, raw,
                       decoded.updatedAt, 3000, WallpaperMotionCurve::uniform);
  EXPECT_EQ(covers(made), covers(decoded));

  // These outputs leave no room for a cover: 50 - 100 is already negative. The photo's covers are
  // then kept as given instead of being forced into an empty range.
  for (std::int64_t output : {0, -100, 50}) {
    j["outputDurationMs"] = output;
    EXPECT_EQ(covers(ProjectDocument::fromJson(j)), (std::vector<std::int64_t>{1234, 1234, 4000})) << output;
  }
}

TEST(ProjectDocument, EqualityCoversEveryField) {
  const ProjectDocument base = sample();
  // Every assignable field has a change here, and `placements` has two, one for content and one
  // for order. A new field needs its own entry, or an equality that forgets it would go unnoticed.
  std::vector<std::function<void(ProjectDocument&)>> changes = {
      [](ProjectDocument& d) { d.schemaVersion = 3; },
      [](ProjectDocument& d) { d.name += "!"; },
      [](ProjectDocument& d) { d.templateID = TemplateID::side2; },
      [](ProjectDocument& d) { d.canvas.watermark.opacity = 0.5; },
      [](ProjectDocument& d) { d.assets[1].hasAudio = false; },
      [](ProjectDocument& d) { d.placements[0].crop.scale = 2; },
      [](ProjectDocument& d) { std::swap(d.placements[0], d.placements[1]); },
      [](ProjectDocument& d) { d.updatedAt += std::chrono::nanoseconds(1); },
      [](ProjectDocument& d) { d.outputDurationMs += 100; },
      [](ProjectDocument& d) { d.motionCurve = WallpaperMotionCurve::easeIn; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ProjectDocument changed = base;
    // Confirms that the copy starts out equal, so the inequality below can come only from the
    // change.
    EXPECT_EQ(changed, base);
    changes[i](changed);
    EXPECT_NE(changed, base) << i;
  }
  // The id has no public field to assign, so a second document is constructed from the same values
  // with another id.
  ProjectDocument otherID(Uuid::random(), base.name, base.templateID, base.canvas, base.assets, base.placements,
                          base.updatedAt, base.outputDurationMs, base.motionCurve);
  EXPECT_NE(otherID, base);
}

TEST(ProjectDocumentJson, HostileDocumentsFailCleanly) {
  // A parser that recursed once per bracket without a limit could exhaust the stack here; the
  // input has to end in a DecodeError instead.
  std::string deep(100000, '[');
  EXPECT_THROW(ProjectDocument::fromJsonText(deep), DecodeError);
  // Here the brackets are balanced, so the text is well-formed JSON and has to be refused for its
  // depth or for not being a canvas.
  std::string deepCanvas = R"({"id":")" + kDocID.text() + R"(","canvas":)" + std::string(200, '[') +
                           std::string(200, ']') + "}";
  EXPECT_THROW(ProjectDocument::fromJsonText(deepCanvas), DecodeError);
  // The numbers exceed a double (1e400) or a 64-bit integer, the date has a five-digit year, and
  // the last name holds the byte 0xFF, which cannot occur in UTF-8. None of them may be clamped or
  // replaced silently.
  const char* texts[] = {
      "",
      "null",
      "{\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"outputDurationMs\":1e400}",
      "{\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"outputDurationMs\":99999999999999999999999}",
      "{\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"schemaVersion\":-1e20}",
      "{\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"canvas\":{\"watermark\":{\"opacity\":-1e999}}}",
      "{\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"updatedAt\":\"99999-01-01T00:00:00Z\"}",
      "{\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"assets\":[{}]}",
      "{\"id\":\"0F0E0D0C-0B0A-4908-8706-050403020100\",\"name\":\"\xFF\"}",
  };
  for (const char* text : texts) EXPECT_THROW(ProjectDocument::fromJsonText(text), DecodeError) << text;
}

TEST(ProjectDocumentJson, ExtremeNumbersDecodeWithoutOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The smallest 64-bit width and native cover time both decode to 0, as the checks below show,
  // rather than failing or staying negative.
  Json asset = {{"id", kVideoID.text()}, {"displayName", "v"}, {"relativePath", "v.mov"},
                {"durationMs", kMax},    {"nativeCoverTimeMs", kMin}, {"width", kMin}};
  // Subtracting from the smallest value or adding to the largest would overflow, so each output
  // length is paired with each extreme time. An output of 100 sits at the edge where 100 - 100
  // leaves only 0 for a cover.
  for (std::int64_t output : {kMin, std::int64_t{-1}, std::int64_t{100}, kMax}) {
    for (std::int64_t time : {kMin, std::int64_t{0}, kMax}) {
      Json j = {{"id", kDocID.text()},
                {"outputDurationMs", output},
                {"assets", Json::array({asset})},
                {"placements", Json::array({placementJson(Uuid::random(), kVideoID, "full", time, time)})}};
      ProjectDocument d = ProjectDocument::fromJson(j);
      EXPECT_EQ(d.assets[0].width, 0);
      EXPECT_EQ(d.assets[0].nativeCoverTimeMs, 0);
      // Reading the written text adjusts the covers a second time, so equality also requires that
      // adjusted values stay put.
      EXPECT_EQ(ProjectDocument::fromJsonText(d.toJsonText()), d);
    }
  }
}

}  // namespace
}  // namespace tessel::core
