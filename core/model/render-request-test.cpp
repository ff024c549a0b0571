/*
 * Pins how a render request and a media description are built, read from JSON and written back.
 * The request tests share a fixed project and a minimal JSON form, then change one aspect at a
 * time: defaults, given values, failures, and sizes passed to the constructor. Media descriptions
 * are read strictly, with one optional key. The closing test compares written text byte for byte,
 * so a change in key order or number format shows up there even when the values still round-trip.
 */
#include "core/model/render-request.h"

#include <gtest/gtest.h>

namespace tessel::core {
namespace {

using tessel::json::DecodeError;

// The optional is dereferenced unchecked, so the literal must stay a well-formed UUID. The
// document text in the last test spells out the same identifier.
const Uuid kDocID = *Uuid::parse("0F0E0D0C-0B0A-4908-8706-050403020100");

// The defaults stand for a 9:16 canvas at 1080p, which is 1080x1920. The fixed time keeps
// separately built projects the same.
ProjectDocument project(AspectRatioID ratio = AspectRatioID::portrait916, ExportQuality quality = ExportQuality::p1080) {
  return ProjectDocument(kDocID, "p", TemplateID::single,
                         CanvasSettings(ratio, quality, std::nullopt, WatermarkSettings::defaultSettings()), {}, {},
                         *coding::parseTimestamp("2026-01-02T03:04:05Z"), 3000, WallpaperMotionCurve::uniform);
}

// Holds just the keys the reader insists on: a project with its id, and a canvas size. Tests add
// or remove keys from a fresh copy.
Json minimalRequest() {
  return {{"project", {{"id", kDocID.text()}}}, {"canvasSize", {{"width", 1080}, {"height", 1920}}}};
}

// The key a reading failure names: the toolkit's messages end with it.
std::string failingKey(const Json& value) {
  // Takes what follows the last space, so "invalid UUID string for id" yields "id"; this works
  // because the keys contain no spaces. A message without a space comes back whole, as npos + 1
  // wraps to 0. When reading succeeds the result is empty, which matches no expected key.
  try {
    RenderRequest::fromJson(value);
  } catch (const DecodeError& e) {
    std::string message = e.what();
    return message.substr(message.rfind(' ') + 1);
  }
  return "";
}

TEST(RenderEnums, RawValues) {
  // Comparing with a full array pins both the number of cases and their order.
  EXPECT_EQ(allCases<RenderDynamicRange>(), (std::array{RenderDynamicRange::preserveHDR, RenderDynamicRange::sdr}));
  EXPECT_EQ(allCases<RenderAudioPolicy>(), (std::array{RenderAudioPolicy::perPlacement, RenderAudioPolicy::muted}));
  EXPECT_EQ(allCases<RenderPurpose>(), (std::array{RenderPurpose::livePhoto, RenderPurpose::lockScreenWallpaper}));
  EXPECT_EQ(rawValue(RenderDynamicRange::preserveHDR), "preserveHDR");
  EXPECT_EQ(rawValue(RenderPurpose::lockScreenWallpaper), "lockScreenWallpaper");
  // Raw strings must match exactly: neither a shortened name nor a different case is accepted.
  EXPECT_FALSE(fromRawValue<RenderDynamicRange>("hdr"));
  EXPECT_FALSE(fromRawValue<RenderAudioPolicy>("Muted"));
}

TEST(RenderRequestJson, OptionalKeysTakeTheirDefaults) {
  RenderRequest r = RenderRequest::fromJson(minimalRequest());
  EXPECT_EQ(r.canvasSize(), CanvasSize(1080, 1920));
  // With no cover size in the JSON, the cover takes the canvas size.
  EXPECT_EQ(r.coverSize(), CanvasSize(1080, 1920));
  EXPECT_EQ(r.dynamicRange(), RenderDynamicRange::sdr);
  EXPECT_EQ(r.purpose(), RenderPurpose::livePhoto);
  EXPECT_EQ(r.audioPolicy(), RenderAudioPolicy::perPlacement);
  EXPECT_EQ(r.project().id(), kDocID);
  // The project in the minimal form has no name, so this is the default supplied on reading.
  EXPECT_EQ(r.project().name, "未命名作品");

  Json nulls = minimalRequest();
  // An explicit null must act like an absent key for these four.
  for (const char* key : {"coverSize", "dynamicRange", "purpose", "audioPolicy"}) nulls[key] = nullptr;
  RenderRequest fromNulls = RenderRequest::fromJson(nulls);
  EXPECT_EQ(fromNulls.coverSize(), CanvasSize(1080, 1920));
  EXPECT_EQ(fromNulls.dynamicRange(), RenderDynamicRange::sdr);

  Json written = r.toJson();
  // Two keys were read but six are written: defaults are stored explicitly, so the written form
  // does not depend on them when read again.
  EXPECT_EQ(written.size(), 6u);
  EXPECT_EQ(written["coverSize"], (Json{{"width", 1080}, {"height", 1920}}));
  EXPECT_EQ(written["dynamicRange"], "sdr");
  EXPECT_EQ(written["purpose"], "livePhoto");
  EXPECT_EQ(written["audioPolicy"], "perPlacement");
}

TEST(RenderRequestJson, PresentValuesAreReadAndRoundTrip) {
  Json j = minimalRequest();
  // The cover differs from the 1080x1920 canvas, so a reader that ignored the key and fell back to
  // the canvas would be caught.
  j["coverSize"] = {{"width", 3024}, {"height", 4032}};
  j["dynamicRange"] = "preserveHDR";
  j["purpose"] = "lockScreenWallpaper";
  j["audioPolicy"] = "muted";
  RenderRequest r = RenderRequest::fromJson(j);
  EXPECT_EQ(r.coverSize(), CanvasSize(3024, 4032));
  EXPECT_EQ(r.dynamicRange(), RenderDynamicRange::preserveHDR);
  EXPECT_EQ(r.purpose(), RenderPurpose::lockScreenWallpaper);
  EXPECT_EQ(r.audioPolicy(), RenderAudioPolicy::muted);
  // Goes through real text, not just the JSON tree, so writing and parsing are covered as well.
  EXPECT_EQ(RenderRequest::fromJson(tessel::json::parse(tessel::json::write(r.toJson()))), r);
}

TEST(RenderRequestJson, FailuresNameTheFirstBadKeyInReadingOrder) {
  // `set` is applied before `erase` on a fresh minimal request, and `reported` is the key the
  // failure must name.
  struct Case {
    std::vector<std::pair<const char*, Json>> set;
    std::vector<const char*> erase;
    const char* reported;
  };
  // Several cases hold more than one bad key, which fixes the reading order: canvasSize and
  // coverSize come before dynamicRange, then purpose, then audioPolicy. This differs from the
  // written order, where audioPolicy precedes coverSize. A fault inside a nested object is
  // reported under the inner key, so a cover without a width names "width".
  const Case cases[] = {
      {{}, {"project"}, "project"},
      {{{"project", nullptr}}, {}, "project"},
      {{{"project", Json::object()}}, {}, "id"},
      {{}, {"canvasSize"}, "canvasSize"},
      {{{"canvasSize", {{"width", 1080}}}}, {}, "height"},
      {{{"canvasSize", "1080x1920"}}, {}, "canvasSize"},
      {{{"dynamicRange", "hdr"}}, {}, "dynamicRange"},
      {{{"dynamicRange", 1}, {"purpose", "x"}, {"audioPolicy", "y"}}, {}, "dynamicRange"},
      {{{"coverSize", {{"height", 1}}}, {"dynamicRange", "hdr"}}, {}, "width"},
      {{{"purpose", "wallpaper"}, {"audioPolicy", "none"}}, {}, "purpose"},
      {{{"audioPolicy", "none"}}, {}, "audioPolicy"},
      {{{"canvasSize", nullptr}, {"dynamicRange", "hdr"}}, {}, "canvasSize"},
  };
  for (const Case& c : cases) {
    Json j = minimalRequest();
    for (const auto& [key, value] : c.set) j[key] = value;
    for (const char* key : c.erase) j.erase(key);
    EXPECT_EQ(failingKey(j), c.reported) << j.dump();
  }
  EXPECT_THROW(RenderRequest::fromJson(Json::array()), DecodeError);
}

TEST(RenderRequest, GivenSizesAreKept) {
  // Neither size has the project's 9:16 shape, which shows that given sizes are taken as they are
  // and not fitted to the project.
  RenderRequest both(project(), CanvasSize(2000, 1000), RenderAudioPolicy::muted, CanvasSize(4000, 2000),
                     RenderDynamicRange::preserveHDR, RenderPurpose::livePhoto);
  EXPECT_EQ(both.canvasSize(), CanvasSize(2000, 1000));
  EXPECT_EQ(both.coverSize(), CanvasSize(4000, 2000));
  RenderRequest canvasOnly(project(), CanvasSize(2000, 1000), RenderAudioPolicy::perPlacement, std::nullopt,
                           RenderDynamicRange::sdr, RenderPurpose::livePhoto);
  // The fallback is the canvas passed in, 2000x1000, and not the project's own 1080x1920.
  EXPECT_EQ(canvasOnly.coverSize(), CanvasSize(2000, 1000));
}

TEST(RenderRequest, AbsentSizesFollowTheProjectCanvas) {
  RenderRequest none(project(AspectRatioID::landscape169, ExportQuality::p720), std::nullopt,
                     RenderAudioPolicy::perPlacement, std::nullopt, RenderDynamicRange::sdr, RenderPurpose::livePhoto);
  // At 720p the short side is 720, and 720 * 16 / 9 gives the long side of 1280. The cover then
  // follows the derived canvas.
  EXPECT_EQ(none.canvasSize(), CanvasSize(1280, 720));
  EXPECT_EQ(none.coverSize(), CanvasSize(1280, 720));
  RenderRequest coverOnly(project(AspectRatioID::portrait916, ExportQuality::p1080), std::nullopt,
                          RenderAudioPolicy::perPlacement, CanvasSize(3024, 4032), RenderDynamicRange::sdr,
                          RenderPurpose::livePhoto);
  // A given cover has no influence on the canvas, which still comes from the project.
  EXPECT_EQ(coverOnly.canvasSize(), CanvasSize(1080, 1920));
  EXPECT_EQ(coverOnly.coverSize(), CanvasSize(3024, 4032));
}

TEST(MediaInfoJson, ReadsStrictlyAndLeavesAbsentCoverOut) {
  Json j = {{"durationMs", 3000}, {"width", 1920}, {"height", 1080}, {"codec", "hvc1"}, {"hasAudio", true}};
  MediaInfo info = MediaInfo::fromJson(j);
  EXPECT_EQ(info, (MediaInfo{3000, 1920, 1080, "hvc1", true, std::nullopt}));
  // The ordered result is converted to Json first, so this checks content and leaves key order to
  // the last test.
  EXPECT_EQ(Json(info.toJson()), j);
  // An absent cover time is left out altogether, not written as null, which would make a sixth
  // key.
  EXPECT_EQ(info.toJson().size(), 5u);

  j["nativeCoverTimeMs"] = nullptr;
  EXPECT_FALSE(MediaInfo::fromJson(j).nativeCoverTimeMs);
  j["nativeCoverTimeMs"] = 1500;
  MediaInfo withCover = MediaInfo::fromJson(j);
  EXPECT_EQ(withCover.nativeCoverTimeMs, 1500);
  EXPECT_EQ(withCover.toJson().size(), 6u);
  EXPECT_EQ(MediaInfo::fromJson(withCover.toJson()), withCover);

  // By now `j` also carries a valid cover time, so the one key removed or nulled is the sole cause
  // of the failure. Unlike the request's optional keys, these five have no default.
  for (const char* key : {"durationMs", "width", "height", "codec", "hasAudio"}) {
    Json missing = j;
    missing.erase(key);
    EXPECT_THROW(MediaInfo::fromJson(missing), DecodeError) << key;
    Json null = j;
    null[key] = nullptr;
    EXPECT_THROW(MediaInfo::fromJson(null), DecodeError) << key;
  }
  // No conversion is tried: numeric text is not a number, 1.5 is not a width and 1 is not a
  // boolean. The cover time may be absent, but when present it must have the right type too.
  for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
           {"durationMs", "3000"}, {"width", 1.5}, {"codec", 7}, {"hasAudio", 1}, {"nativeCoverTimeMs", "0"}}) {
    Json wrong = j;
    wrong[key] = value;
    EXPECT_THROW(MediaInfo::fromJson(wrong), DecodeError) << key;
  }
}

}  // namespace
}  // namespace tessel::core

namespace tessel::core {
namespace {

// The written bytes of each record: keys in the order of the record's form (not sorted),
// numbers in their shortest round-trip form, optional keys left out when absent.
TEST(RecordText, KeysInTheirFormsOrderAndShortestNumbers) {
  const Uuid videoID = *Uuid::parse("66666666-7777-4888-8999-AAAAAAAAAAAA");
  // One width and height go in, yet the expected text also carries motionWidth and motionHeight
  // with the same 1920 and 1080.
  const SourceAsset video(videoID, "clip.mov", "media/clip.mov", 10000, 1920, 1080, "avc1", SourceAssetKind::video,
                          std::nullopt, true, 4200);
  // The crop centre has sixteen decimals, so a writer that rounds to fewer digits would change the
  // text.
  const Placement placement(*Uuid::parse("00000000-0000-4000-8000-000000000001"), videoID, "full", 2500, true,
                            CropPosition(0.3963132530120482, 0.5, 1.5), true, 900, CoverSource::videoFrame, 90);
  // The custom ratio is absent here, so the canvas text must have no customRatio key. The
  // schemaVersion of 2 in the text is not passed in; the record supplies it.
  const ProjectDocument document(kDocID, "周末", TemplateID::single,
                                 CanvasSettings(AspectRatioID::portrait34, ExportQuality::p1080, std::nullopt,
                                                WatermarkSettings::defaultSettings()),
                                 {video}, {placement}, *coding::parseTimestamp("2026-03-01T12:00:00.125Z"), 2500,
                                 WallpaperMotionCurve::easeOut);
  // Kept apart because it serves twice, as a case of its own and inside the document text. Opacity
  // and scale appear as 1, without a decimal part.
  const std::string watermark =
      R"({"mode":"tessel","text":"tessel","opacity":1,"position":"bottomCenter","iconShape":"rounded",)"
      R"("sizeScale":1,"iconPosition":"leading"})";
  // The "}," after the watermark closes the canvas object. It joins the raw strings that follow
  // into one literal before the + is applied.
  const std::string documentText =
      R"({"id":"0F0E0D0C-0B0A-4908-8706-050403020100","schemaVersion":2,"name":"周末","templateID":"single",)"
      R"("canvas":{"aspectRatio":"3:4","quality":"1080p","watermark":)" + watermark + "},"
      R"("assets":[{"id":"66666666-7777-4888-8999-AAAAAAAAAAAA","displayName":"clip.mov",)"
      R"("relativePath":"media/clip.mov","durationMs":10000,"width":1920,"height":1080,"codec":"avc1",)"
      R"("kind":"video","hasAudio":true,"nativeCoverTimeMs":4200,"motionWidth":1920,"motionHeight":1080}],)"
      R"("placements":[{"id":"00000000-0000-4000-8000-000000000001",)"
      R"("sourceAssetID":"66666666-7777-4888-8999-AAAAAAAAAAAA","slotID":"full","startTimeMs":2500,)"
      R"("segmentStartInitialized":true,"crop":{"normalizedCenterX":0.3963132530120482,"normalizedCenterY":0.5,)"
      R"("scale":1.5},"audioEnabled":true,"coverTimeMs":900,"coverSource":"videoFrame","rotation":90}],)"
      R"("updatedAt":"2026-03-01T12:00:00.125Z","outputDurationMs":2500,"motionCurve":"easeOut"})";
  // The three icon bytes 1, 2, 3 become "AQID", a full base64 group without padding.
  const WatermarkSettings custom(WatermarkMode::custom, "我的作品", 0.6, Bytes{1, 2, 3}, WatermarkPosition::bottomRight,
                                 WatermarkIconShape::circle, 1.5, WatermarkIconPosition::trailing);
  const RenderRequest request(document, CanvasSize(1080, 1440), RenderAudioPolicy::muted, CanvasSize(2160, 2880),
                              RenderDynamicRange::preserveHDR, RenderPurpose::lockScreenWallpaper);

  struct Case {
    std::string what;
    // Stays an OrderedJson because the comparison is made on text, where the order of keys counts.
    OrderedJson written;
    std::string text;
  };
  const Case cases[] = {
      {"default watermark", WatermarkSettings::defaultSettings().toJson(), watermark},
      {"custom watermark", custom.toJson(),
       R"({"mode":"custom","text":"我的作品","opacity":0.6,"customIconData":"AQID","position":"bottomRight",)"
       R"("iconShape":"circle","sizeScale":1.5,"iconPosition":"trailing"})"},
      {"custom canvas", CanvasSettings(AspectRatioID::custom, ExportQuality::p4k, CustomRatio{5, 4}, custom).toJson(),
       R"({"aspectRatio":"custom","quality":"4K","customRatio":{"width":5,"height":4},"watermark":)" +
           tessel::json::write(custom.toJson()) + "}"},
      {"crop", CropPosition(0.1, 0.2, 2.75).toJson(), R"({"normalizedCenterX":0.1,"normalizedCenterY":0.2,"scale":2.75})"},
      {"document", document.toJson(), documentText},
      {"request", request.toJson(),
       R"({"project":)" + documentText +
           R"(,"canvasSize":{"width":1080,"height":1440},"audioPolicy":"muted","coverSize":{"width":2160,"height":2880},)"
           R"("dynamicRange":"preserveHDR","purpose":"lockScreenWallpaper"})"},
      {"media info", MediaInfo{3000, 1920, 1080, "hvc1", true, 1500}.toJson(),
       R"({"durationMs":3000,"width":1920,"height":1080,"codec":"hvc1","hasAudio":true,"nativeCoverTimeMs":1500})"},
  };
  for (const Case& c : cases) EXPECT_EQ(tessel::json::write(c.written), c.text) << c.what;
  // The document's direct text output must give the same bytes as writing its JSON tree.
  EXPECT_EQ(document.toJsonText(), documentText);
}

}  // namespace
}  // namespace tessel::core
