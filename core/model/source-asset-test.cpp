/*
 * Checks how source assets, placements, crops and resolved media paths are normalised, compared
 * and carried through JSON. Small builders supply a valid value or JSON object, and each test
 * changes just the part it is about. The main contrast is between construction and decoding:
 * assets are clamped both ways, while crops and placements are clamped only by their initializers
 * and keep decoded numbers as read. Tables hold the boundary cases, and the streamed value after
 * an expectation tells which row failed.
 */
#include "core/model/source-asset.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessel::core {
namespace {

using tessel::json::DecodeError;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The parse results are dereferenced without a check, so both literals must stay valid UUID text.
const Uuid kAssetID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kPlacementID = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

// The codec, audio flag and frame size are fixed; duration and native cover time vary because the
// clamping rule ties those two together.
SourceAsset video(std::int64_t durationMs, std::optional<std::int64_t> nativeCover = std::nullopt) {
  return SourceAsset(kAssetID, "clip.mov", "media/clip.mov", durationMs, 1920, 1080, "hvc1", SourceAssetKind::video,
                     std::nullopt, true, nativeCover);
}

// The photo is 4032 by 3024 and the motion 1920 by 1440, so a mix-up of the two sizes would show.
// With 3000 ms of motion, native times up to 2966 pass unchanged.
SourceAsset live(std::optional<std::int64_t> nativeCover) {
  return SourceAsset::livePhoto(kAssetID, "IMG_0001", "IMG_0001.HEIC", "IMG_0001.MOV", 3000, 4032, 3024, 1920, 1440,
                                "hvc1", true, nativeCover);
}

// The arguments go through the normalising initializer, so a test that needs an out-of-range
// stored value must assign the field afterwards.
Placement placement(std::int64_t start, std::int64_t cover, std::int64_t rotation = 0,
                    CoverSource source = CoverSource::legacy) {
  return Placement(kPlacementID, kAssetID, "hero-left", start, true, CropPosition(0.5, 0.5, 1), true, cover, source,
                   rotation);
}

// Holds just the three required keys, so whatever else a decoded asset contains came from
// defaults.
Json assetJson() {
  return {{"id", kAssetID.text()}, {"displayName", "clip.mov"}, {"relativePath", "media/clip.mov"}};
}

// Leaves out `segmentStartInitialized`, `coverSource` and `rotation`, the three keys that have
// defaults. The crop's two centres differ, so swapped axes would be noticed.
Json placementJson() {
  return {{"id", kPlacementID.text()},
          {"sourceAssetID", kAssetID.text()},
          {"slotID", "top"},
          {"startTimeMs", 500},
          {"crop", {{"normalizedCenterX", 0.5}, {"normalizedCenterY", 0.25}, {"scale", 2}}},
          {"audioEnabled", false},
          {"coverTimeMs", 1200}};
}

TEST(SourceAssetKind, RawValuesAndMotion) {
  EXPECT_EQ(allCases<SourceAssetKind>(),
            (std::array{SourceAssetKind::video, SourceAssetKind::photo, SourceAssetKind::livePhoto}));
  EXPECT_EQ(rawValue(SourceAssetKind::livePhoto), "livePhoto");
  // Raw values are matched with case: a capital first letter gives no value instead of the nearest
  // kind.
  EXPECT_FALSE(fromRawValue<SourceAssetKind>("LivePhoto"));
  EXPECT_TRUE(isMotion(SourceAssetKind::video));
  EXPECT_FALSE(isMotion(SourceAssetKind::photo));
  EXPECT_TRUE(isMotion(SourceAssetKind::livePhoto));
  EXPECT_EQ(rawValue(CoverSource::videoFrame), "videoFrame");
  EXPECT_FALSE(fromRawValue<CoverSource>("Legacy"));
}

TEST(SourceAsset, NativeCoverTimeStaysInsideTheMotion) {
  struct Case {
    std::int64_t duration;
    std::optional<std::int64_t> given, kept;
  };
  // The latest time kept is 34 ms before the end, and never below 0. So 5000 in a 3000 ms clip
  // becomes 3000 - 34 = 2966, while a 20 ms clip would give -14 and so keeps 0. A negative
  // duration counts as 0, an absent time stays absent, and the int64 limits must clamp without
  // overflow.
  const Case cases[] = {
      {20, 15, 0},    {3000, 5000, 2966}, {3000, -10, 0},     {3000, 1500, 1500},
      {34, 34, 0},    {3000, std::nullopt, std::nullopt},     {-50, 10, 0},
      {kMax, kMax, kMax - 34}, {3000, kMin, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(video(c.duration, c.given).nativeCoverTimeMs, c.kept) << c.duration;
  }
}

TEST(SourceAsset, InitializersClampSizesAndFillMotionSize) {
  // No motion size is passed, so it follows the frame size after clamping: -1920 becomes 0 in both
  // widths, and 1080 reaches both heights.
  SourceAsset general(kAssetID, "a", "a.mov", -5, -1920, 1080, "avc1", SourceAssetKind::video, std::nullopt, false,
                      std::nullopt);
  EXPECT_EQ(general.durationMs, 0);
  EXPECT_EQ(general.width, 0);
  EXPECT_EQ(general.motionWidth, 0);
  EXPECT_EQ(general.motionHeight, 1080);

  // An explicit motion size replaces the frame size, and each side is clamped by itself: -3
  // becomes 0 while 50 stays.
  SourceAsset withMotion(kAssetID, "a", "a.mov", 10, 100, 200, "avc1", SourceAssetKind::video, std::nullopt, false,
                         std::nullopt, -3, 50);
  EXPECT_EQ(withMotion.motionWidth, 0);
  EXPECT_EQ(withMotion.motionHeight, 50);

  SourceAsset photo = SourceAsset::photo(kAssetID, "p", "p.jpg", 4032, -1, "public.jpeg");
  EXPECT_EQ(photo.kind, SourceAssetKind::photo);
  EXPECT_EQ(photo.codec, "public.jpeg");
  EXPECT_EQ(photo.durationMs, 0);
  EXPECT_EQ(photo.width, 4032);
  EXPECT_EQ(photo.height, 0);
  // A photo has no motion, so its motion size is 0 rather than a copy of the photo's 4032.
  EXPECT_EQ(photo.motionWidth, 0);
  EXPECT_EQ(photo.motionHeight, 0);
  EXPECT_FALSE(photo.hasAudio);
  EXPECT_FALSE(photo.pairedRelativePath);
  EXPECT_FALSE(photo.nativeCoverTimeMs);

  SourceAsset lp = SourceAsset::livePhoto(kAssetID, "l", "l.heic", "l.mov", 2500, 4032, 3024, -1, 1440, "hvc1",
                                          false, 9000);
  EXPECT_EQ(lp.kind, SourceAssetKind::livePhoto);
  EXPECT_EQ(lp.relativePath, "l.heic");
  EXPECT_EQ(lp.pairedRelativePath, "l.mov");
  EXPECT_EQ(lp.width, 4032);
  EXPECT_EQ(lp.motionWidth, 0);
  EXPECT_EQ(lp.motionHeight, 1440);
  // The live photo factory applies the same limit as the general initializer: 9000 is cut to 2500
  // - 34 = 2466.
  EXPECT_EQ(lp.nativeCoverTimeMs, 2466);
}

TEST(SourceAssetJson, MissingKeysTakeDefaults) {
  SourceAsset a = SourceAsset::fromJson(assetJson());
  EXPECT_EQ(a.id(), kAssetID);
  EXPECT_EQ(a.durationMs, 0);
  EXPECT_EQ(a.codec, "unknown");
  EXPECT_EQ(a.kind, SourceAssetKind::video);
  EXPECT_FALSE(a.pairedRelativePath);
  EXPECT_FALSE(a.hasAudio);
  EXPECT_FALSE(a.nativeCoverTimeMs);

  Json nulls = assetJson();
  for (const char* key : {"durationMs", "width", "height", "codec", "kind", "pairedRelativePath", "hasAudio",
                          "nativeCoverTimeMs", "motionWidth", "motionHeight"}) {
    nulls[key] = nullptr;
  }
  // An explicit null must decode exactly like a missing key, for each of the ten keys with a
  // default.
  EXPECT_EQ(SourceAsset::fromJson(nulls), a);
}

TEST(SourceAssetJson, KindFollowsThePairedPathWhenMissing) {
  Json j = assetJson();
  j["pairedRelativePath"] = "IMG.MOV";
  EXPECT_EQ(SourceAsset::fromJson(j).kind, SourceAssetKind::livePhoto);
  // An empty paired path does not make a live photo, yet the empty string is stored as given and
  // not turned into an absent value.
  j["pairedRelativePath"] = "";
  SourceAsset empty = SourceAsset::fromJson(j);
  EXPECT_EQ(empty.kind, SourceAssetKind::video);
  EXPECT_EQ(empty.pairedRelativePath, "");
  // A stated kind wins over the one inferred from the paired path, even where the two disagree.
  j["kind"] = "photo";
  j["pairedRelativePath"] = "IMG.MOV";
  EXPECT_EQ(SourceAsset::fromJson(j).kind, SourceAssetKind::photo);
}

TEST(SourceAssetJson, NumbersAreClampedAsByTheInitializer) {
  Json j = assetJson();
  j["width"] = -5;
  j["height"] = 720;
  j["durationMs"] = 1000;
  j["nativeCoverTimeMs"] = 2000;
  // Decoding clamps here, unlike for placements: a cover time of 2000 in a 1000 ms clip becomes
  // 966. The missing motion size is taken from the clamped frame, giving 0 by 720.
  SourceAsset a = SourceAsset::fromJson(j);
  EXPECT_EQ(a.width, 0);
  EXPECT_EQ(a.motionWidth, 0);
  EXPECT_EQ(a.motionHeight, 720);
  EXPECT_EQ(a.nativeCoverTimeMs, 966);
  j["motionWidth"] = -1;
  j["motionHeight"] = 480;
  a = SourceAsset::fromJson(j);
  EXPECT_EQ(a.motionWidth, 0);
  EXPECT_EQ(a.motionHeight, 480);
}

TEST(SourceAssetJson, RequiredKeysWrongTypesAndUnknownKindsFail) {
  std::vector<Json> cases;
  for (const char* key : {"id", "displayName", "relativePath"}) {
    Json missing = assetJson();
    missing.erase(key);
    cases.push_back(missing);
    Json null = assetJson();
    null[key] = nullptr;
    cases.push_back(null);
  }
  // A present value must have the right type and fit; defaults cover absence and null only.
  // Fractions, booleans and numeric strings are not converted to integers, 1 is not a boolean, and
  // 18446744073709551615 is beyond the int64 range. An unknown kind, or one in the wrong case,
  // fails instead of falling back to video.
  const std::pair<const char*, Json> wrong[] = {
      {"id", "not-a-uuid"}, {"id", 7},           {"displayName", 1},        {"durationMs", "1000"},
      {"durationMs", 1.5},  {"width", 1e300},    {"height", true},          {"codec", false},
      {"kind", "Video"},    {"kind", "movie"},   {"pairedRelativePath", 3}, {"hasAudio", "yes"},
      {"hasAudio", 1},      {"nativeCoverTimeMs", "0"}, {"motionWidth", 18446744073709551615ull},
      {"motionHeight", Json::object()},
  };
  for (const auto& [key, value] : wrong) {
    Json j = assetJson();
    j[key] = value;
    cases.push_back(j);
  }
  cases.push_back(Json::array());
  for (const Json& j : cases) EXPECT_THROW(SourceAsset::fromJson(j), DecodeError) << j.dump();
}

TEST(SourceAssetJson, RoundTripsAndLeavesAbsentOptionalsOut) {
  SourceAsset plain = video(5000);
  Json written = plain.toJson();
  // Thirteen keys exist in full, as the live photo below shows; a plain video lacks the paired
  // path and the native cover time, which leaves eleven.
  EXPECT_EQ(written.size(), 11u);
  EXPECT_FALSE(written.contains("pairedRelativePath"));
  EXPECT_FALSE(written.contains("nativeCoverTimeMs"));
  EXPECT_EQ(written["id"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(written["kind"], "video");

  for (const SourceAsset& a : {plain, live(1500), SourceAsset::photo(kAssetID, "p", "p.png", 10, 20, "public.png")}) {
    // Going through text, not just the JSON object, also covers number and string formatting.
    EXPECT_EQ(SourceAsset::fromJson(tessel::json::parse(tessel::json::write(a.toJson()))), a);
  }
  EXPECT_EQ(live(1500).toJson().size(), 13u);
}

TEST(ResolvedMediaSource, UrlsByCase) {
  auto v = ResolvedMediaSource::video("/m/a.mov");
  auto p = ResolvedMediaSource::photo("/m/a.jpg");
  auto l = ResolvedMediaSource::livePhoto("/m/b.heic", "/m/b.mov");
  EXPECT_FALSE(v.photoURL());
  EXPECT_EQ(v.motionURL(), "/m/a.mov");
  EXPECT_EQ(p.photoURL(), "/m/a.jpg");
  EXPECT_FALSE(p.motionURL());
  EXPECT_EQ(l.photoURL(), "/m/b.heic");
  EXPECT_EQ(l.motionURL(), "/m/b.mov");
  EXPECT_EQ(v, ResolvedMediaSource::video("/m/a.mov"));
  // The case takes part in equality, so a video and a photo with the same path differ.
  EXPECT_NE(v, ResolvedMediaSource::photo("/m/a.mov"));
}

TEST(CropPosition, InitializerClampsDecodingKeeps) {
  struct Case {
    double x, y, scale, cx, cy, cscale;
  };
  // Centres are held to 0–1 and scale to 1–3. NaN lands on the lower bound, giving 0, 0 and 1; it
  // must not survive, since NaN never equals itself and would break comparison of crops.
  const Case cases[] = {
      {1.7, -0.2, 5, 1, 0, 3},   {0.5, 0.5, 0.5, 0.5, 0.5, 1}, {kNaN, kNaN, kNaN, 0, 0, 1},
      {0, 1, 1, 0, 1, 1},        {0.25, 0.75, 2.5, 0.25, 0.75, 2.5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CropPosition(c.x, c.y, c.scale), CropPosition(c.cx, c.cy, c.cscale)) << c.x;
    // In-range values must come through unchanged. Checking the fields one by one keeps the
    // equality above from passing when both sides were altered alike.
    CropPosition made(c.cx, c.cy, c.cscale);
    EXPECT_EQ(made.normalizedCenterX, c.cx);
    EXPECT_EQ(made.normalizedCenterY, c.cy);
    EXPECT_EQ(made.scale, c.cscale);
  }
  // Decoding keeps out-of-range numbers, so code that reads a decoded crop cannot assume the
  // initializer's bounds.
  CropPosition decoded =
      CropPosition::fromJson({{"normalizedCenterX", 1.7}, {"normalizedCenterY", -0.2}, {"scale", 5}});
  EXPECT_EQ(decoded.normalizedCenterX, 1.7);
  EXPECT_EQ(decoded.normalizedCenterY, -0.2);
  EXPECT_EQ(decoded.scale, 5);
  for (const char* key : {"normalizedCenterX", "normalizedCenterY", "scale"}) {
    Json j = {{"normalizedCenterX", 0.5}, {"normalizedCenterY", 0.5}, {"scale", 1}};
    j.erase(key);
    EXPECT_THROW(CropPosition::fromJson(j), DecodeError) << key;
    // The key was just erased, so this puts it back as a string: first absence is tested, then the
    // wrong type.
    j[key] = "1";
    EXPECT_THROW(CropPosition::fromJson(j), DecodeError) << key;
  }
}

TEST(Placement, InitializerNormalisesTimesAndRotation) {
  struct Case {
    std::int64_t start, cover, rotation;
    std::int64_t keptStart, keptCover, keptRotation;
    bool transposed;
  };
  // Start is raised to at least 0. Cover time is raised to 0 and cut down to a multiple of 100, so
  // 199 gives 100 and 1299 gives 1200. Rotation is brought into 0–359: -90 becomes 270 and 450
  // becomes 90. It is not snapped to quarter turns, as the int64 limits show with 352 and 7.
  const Case cases[] = {
      {0, 199, 0, 0, 100, 0, false},        {0, -1, -90, 0, 0, 270, true},     {-20, 1299, 450, 0, 1200, 90, true},
      {100, -150, 360, 100, 0, 0, false},   {5, 1000, 180, 5, 1000, 180, false}, {0, 0, -720, 0, 0, 0, false},
      {kMin, kMin, kMin, 0, 0, 352, false}, {kMax, kMax, kMax, kMax, kMax / 100 * 100, 7, false},
  };
  for (const Case& c : cases) {
    Placement p = placement(c.start, c.cover, c.rotation);
    EXPECT_EQ(p.startTimeMs, c.keptStart) << c.start;
    EXPECT_EQ(p.coverTimeMs, c.keptCover) << c.cover;
    EXPECT_EQ(p.rotation, c.keptRotation) << c.rotation;
    EXPECT_EQ(p.isTransposed(), c.transposed) << c.rotation;
  }
}

TEST(Placement, IsTransposedForAnyStoredRotation) {
  Placement p = placement(0, 0);
  // The field can be assigned without normalising, so the method has to reduce the angle itself:
  // 630 is 360 + 270 and -270 is equivalent to 90. Just odd quarter turns swap the sides; 45 and
  // 91 do not.
  for (std::int64_t r : {90, 270, 450, -90, -270, 630}) {
    p.rotation = r;
    EXPECT_TRUE(p.isTransposed()) << r;
  }
  for (std::int64_t r : {0, 180, 360, -180, 45, 91}) {
    p.rotation = r;
    EXPECT_FALSE(p.isTransposed()) << r;
  }
}

TEST(Placement, UsesOriginalPhoto) {
  SourceAsset photo = SourceAsset::photo(kAssetID, "p", "p.jpg", 10, 10, "public.jpeg");
  struct Case {
    const char* what;
    SourceAsset asset;
    CoverSource source;
    bool expected;
  };
  // Photos say yes and videos say no whatever the cover source; only live photos look at it. The
  // legacy source compares start plus cover, here 1000 + 500 = 1500, with the native time and
  // accepts a distance of up to 100 ms on either side. So 1400 and 1600 match, 1601 does not, and
  // without a native time there is no match.
  const Case cases[] = {
      {"photo, any source", photo, CoverSource::videoFrame, true},
      {"video, any source", video(5000, 1500), CoverSource::originalPhoto, false},
      {"live, original photo", live(std::nullopt), CoverSource::originalPhoto, true},
      {"live, video frame", live(1500), CoverSource::videoFrame, false},
      {"live legacy, 100 after", live(1600), CoverSource::legacy, true},
      {"live legacy, 100 before", live(1400), CoverSource::legacy, true},
      {"live legacy, 101 after", live(1601), CoverSource::legacy, false},
      {"live legacy, no native time", live(std::nullopt), CoverSource::legacy, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placement(1000, 500, 0, c.source).usesOriginalPhoto(c.asset), c.expected) << c.what;
  }
  Placement extreme = placement(0, 0);
  // Assigned directly because the initializer would raise the minimum to 0. Start plus cover
  // leaves the int64 range at both ends, where plain signed addition is undefined behaviour, and
  // the answer must still be no match.
  extreme.startTimeMs = kMax;
  extreme.coverTimeMs = kMax;
  EXPECT_FALSE(extreme.usesOriginalPhoto(live(1500)));
  extreme.startTimeMs = kMin;
  extreme.coverTimeMs = kMin;
  EXPECT_FALSE(extreme.usesOriginalPhoto(live(1500)));
}

TEST(PlacementJson, KeepsNumbersAsReadAndFillsDefaults) {
  Json j = placementJson();
  j["rotation"] = 450;
  j["startTimeMs"] = -20;
  j["coverTimeMs"] = 1234;
  // The initializer would turn these three into 90, 0 and 1200; decoding keeps 450, -20 and 1234.
  // `isTransposed` still answers correctly, as 450 is a quarter turn past a full one.
  Placement p = Placement::fromJson(j);
  EXPECT_EQ(p.id(), kPlacementID);
  EXPECT_EQ(p.sourceAssetID, kAssetID);
  EXPECT_EQ(p.slotID, "top");
  EXPECT_EQ(p.rotation, 450);
  EXPECT_TRUE(p.isTransposed());
  EXPECT_EQ(p.startTimeMs, -20);
  EXPECT_EQ(p.coverTimeMs, 1234);
  EXPECT_TRUE(p.segmentStartInitialized);
  EXPECT_EQ(p.coverSource, CoverSource::legacy);
  EXPECT_EQ(p.crop.normalizedCenterY, 0.25);
  EXPECT_EQ(p.crop.scale, 2);
  EXPECT_FALSE(p.audioEnabled);

  Json nulls = placementJson();
  nulls["segmentStartInitialized"] = nullptr;
  nulls["coverSource"] = nullptr;
  nulls["rotation"] = nullptr;
  Placement defaults = Placement::fromJson(nulls);
  EXPECT_TRUE(defaults.segmentStartInitialized);
  EXPECT_EQ(defaults.coverSource, CoverSource::legacy);
  EXPECT_EQ(defaults.rotation, 0);

  // Values other than the defaults prove that the two keys are really read.
  j["segmentStartInitialized"] = false;
  j["coverSource"] = "originalPhoto";
  EXPECT_FALSE(Placement::fromJson(j).segmentStartInitialized);
  EXPECT_EQ(Placement::fromJson(j).coverSource, CoverSource::originalPhoto);
}

TEST(PlacementJson, RequiredKeysWrongTypesAndUnknownSourcesFail) {
  std::vector<Json> cases;
  for (const char* key : {"id", "sourceAssetID", "slotID", "startTimeMs", "crop", "audioEnabled", "coverTimeMs"}) {
    Json missing = placementJson();
    missing.erase(key);
    cases.push_back(missing);
    Json null = placementJson();
    null[key] = nullptr;
    cases.push_back(null);
  }
  // The asset ID without dashes is refused, and 1e19 is a whole number but too large for int64. A
  // crop must be an object with both centres, so a scale alone fails. Unknown cover sources fail
  // too, rather than falling back to legacy.
  const std::pair<const char*, Json> wrong[] = {
      {"sourceAssetID", "11111111222243338444555555555555"}, {"slotID", 3},
      {"startTimeMs", "0"}, {"startTimeMs", 9.5}, {"startTimeMs", 1e19},
      {"segmentStartInitialized", 0}, {"crop", Json::array()}, {"crop", {{"scale", 1}}},
      {"audioEnabled", "false"}, {"coverTimeMs", Json::array()}, {"coverSource", "original"},
      {"coverSource", "VideoFrame"}, {"rotation", "90"},
  };
  for (const auto& [key, value] : wrong) {
    Json j = placementJson();
    j[key] = value;
    cases.push_back(j);
  }
  for (const Json& j : cases) EXPECT_THROW(Placement::fromJson(j), DecodeError) << j.dump();
}

TEST(PlacementJson, WritesAllTenKeysAndReadsBack) {
  Placement p = placement(1500, 700, 270, CoverSource::videoFrame);
  // These fractions are exact in binary, so the crop can be compared for strict equality after the
  // trip through text.
  p.crop = CropPosition(0.125, 0.875, 2.5);
  Json written = p.toJson();
  EXPECT_EQ(written.size(), 10u);
  EXPECT_EQ(written["coverSource"], "videoFrame");
  EXPECT_EQ(written["sourceAssetID"], kAssetID.text());
  EXPECT_EQ(Placement::fromJson(tessel::json::parse(tessel::json::write(written))), p);

  // Values set after construction must survive as well: -450 and -7 come back as they are, where
  // the initializer would have made them 270 and 0.
  Placement raw = Placement::fromJson(placementJson());
  raw.rotation = -450;
  raw.startTimeMs = -7;
  EXPECT_EQ(Placement::fromJson(raw.toJson()), raw);
}

}  // namespace
}  // namespace tessel::core
