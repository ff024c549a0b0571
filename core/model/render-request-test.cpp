#include "core/model/render-request.h"

#include <gtest/gtest.h>

namespace tessel::core {
namespace {

using tessel::json::DecodeError;

const Uuid kDocID = *Uuid::parse("0F0E0D0C-0B0A-4908-8706-050403020100");

ProjectDocument project(AspectRatioID ratio = AspectRatioID::portrait916, ExportQuality quality = ExportQuality::p1080) {
  return ProjectDocument(kDocID, "p", TemplateID::single,
                         CanvasSettings(ratio, quality, std::nullopt, WatermarkSettings::defaultSettings()), {}, {},
                         *coding::parseTimestamp("2026-01-02T03:04:05Z"), 3000, WallpaperMotionCurve::uniform);
}

Json minimalRequest() {
  return {{"project", {{"id", kDocID.text()}}}, {"canvasSize", {{"width", 1080}, {"height", 1920}}}};
}

// The key a reading failure names: the toolkit's messages end with it.
std::string failingKey(const Json& value) {
  try {
    RenderRequest::fromJson(value);
  } catch (const DecodeError& e) {
    std::string message = e.what();
    return message.substr(message.rfind(' ') + 1);
  }
  return "";
}

TEST(RenderEnums, RawValues) {
  EXPECT_EQ(allCases<RenderDynamicRange>(), (std::array{RenderDynamicRange::preserveHDR, RenderDynamicRange::sdr}));
  EXPECT_EQ(allCases<RenderAudioPolicy>(), (std::array{RenderAudioPolicy::perPlacement, RenderAudioPolicy::muted}));
  EXPECT_EQ(allCases<RenderPurpose>(), (std::array{RenderPurpose::livePhoto, RenderPurpose::lockScreenWallpaper}));
  EXPECT_EQ(rawValue(RenderDynamicRange::preserveHDR), "preserveHDR");
  EXPECT_EQ(rawValue(RenderPurpose::lockScreenWallpaper), "lockScreenWallpaper");
  EXPECT_FALSE(fromRawValue<RenderDynamicRange>("hdr"));
  EXPECT_FALSE(fromRawValue<RenderAudioPolicy>("Muted"));
}

TEST(RenderRequestJson, OptionalKeysTakeTheirDefaults) {
  RenderRequest r = RenderRequest::fromJson(minimalRequest());
  EXPECT_EQ(r.canvasSize(), CanvasSize(1080, 1920));
  EXPECT_EQ(r.coverSize(), CanvasSize(1080, 1920));
  EXPECT_EQ(r.dynamicRange(), RenderDynamicRange::sdr);
  EXPECT_EQ(r.purpose(), RenderPurpose::livePhoto);
  EXPECT_EQ(r.audioPolicy(), RenderAudioPolicy::perPlacement);
  EXPECT_EQ(r.project().id(), kDocID);
  EXPECT_EQ(r.project().name, "未命名作品");

  Json nulls = minimalRequest();
  for (const char* key : {"coverSize", "dynamicRange", "purpose", "audioPolicy"}) nulls[key] = nullptr;
  RenderRequest fromNulls = RenderRequest::fromJson(nulls);
  EXPECT_EQ(fromNulls.coverSize(), CanvasSize(1080, 1920));
  EXPECT_EQ(fromNulls.dynamicRange(), RenderDynamicRange::sdr);

  Json written = r.toJson();
  EXPECT_EQ(written.size(), 6u);
  EXPECT_EQ(written["coverSize"], (Json{{"width", 1080}, {"height", 1920}}));
  EXPECT_EQ(written["dynamicRange"], "sdr");
  EXPECT_EQ(written["purpose"], "livePhoto");
  EXPECT_EQ(written["audioPolicy"], "perPlacement");
}

TEST(RenderRequestJson, PresentValuesAreReadAndRoundTrip) {
  Json j = minimalRequest();
  j["coverSize"] = {{"width", 3024}, {"height", 4032}};
  j["dynamicRange"] = "preserveHDR";
  j["purpose"] = "lockScreenWallpaper";
  j["audioPolicy"] = "muted";
  RenderRequest r = RenderRequest::fromJson(j);
  EXPECT_EQ(r.coverSize(), CanvasSize(3024, 4032));
  EXPECT_EQ(r.dynamicRange(), RenderDynamicRange::preserveHDR);
  EXPECT_EQ(r.purpose(), RenderPurpose::lockScreenWallpaper);
  EXPECT_EQ(r.audioPolicy(), RenderAudioPolicy::muted);
  EXPECT_EQ(RenderRequest::fromJson(tessel::json::parse(tessel::json::write(r.toJson()))), r);
}

TEST(RenderRequestJson, FailuresNameTheFirstBadKeyInReadingOrder) {
  struct Case {
    std::vector<std::pair<const char*, Json>> set;
    std::vector<const char*> erase;
    const char* reported;
  };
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
  RenderRequest both(project(), CanvasSize(2000, 1000), RenderAudioPolicy::muted, CanvasSize(4000, 2000),
                     RenderDynamicRange::preserveHDR, RenderPurpose::livePhoto);
  EXPECT_EQ(both.canvasSize(), CanvasSize(2000, 1000));
  EXPECT_EQ(both.coverSize(), CanvasSize(4000, 2000));
  RenderRequest canvasOnly(project(), CanvasSize(2000, 1000), RenderAudioPolicy::perPlacement, std::nullopt,
                           RenderDynamicRange::sdr, RenderPurpose::livePhoto);
  EXPECT_EQ(canvasOnly.coverSize(), CanvasSize(2000, 1000));
}

TEST(RenderRequest, AbsentSizesFollowTheProjectCanvas) {
  RenderRequest none(project(AspectRatioID::landscape169, ExportQuality::p720), std::nullopt,
                     RenderAudioPolicy::perPlacement, std::nullopt, RenderDynamicRange::sdr, RenderPurpose::livePhoto);
  EXPECT_EQ(none.canvasSize(), CanvasSize(1280, 720));
  EXPECT_EQ(none.coverSize(), CanvasSize(1280, 720));
  RenderRequest coverOnly(project(AspectRatioID::portrait916, ExportQuality::p1080), std::nullopt,
                          RenderAudioPolicy::perPlacement, CanvasSize(3024, 4032), RenderDynamicRange::sdr,
                          RenderPurpose::livePhoto);
  EXPECT_EQ(coverOnly.canvasSize(), CanvasSize(1080, 1920));
  EXPECT_EQ(coverOnly.coverSize(), CanvasSize(3024, 4032));
}

TEST(MediaInfoJson, ReadsStrictlyAndLeavesAbsentCoverOut) {
  Json j = {{"durationMs", 3000}, {"width", 1920}, {"height", 1080}, {"codec", "hvc1"}, {"hasAudio", true}};
  MediaInfo info = MediaInfo::fromJson(j);
  EXPECT_EQ(info, (MediaInfo{3000, 1920, 1080, "hvc1", true, std::nullopt}));
  EXPECT_EQ(info.toJson(), j);
  EXPECT_EQ(info.toJson().size(), 5u);

  j["nativeCoverTimeMs"] = nullptr;
  EXPECT_FALSE(MediaInfo::fromJson(j).nativeCoverTimeMs);
  j["nativeCoverTimeMs"] = 1500;
  MediaInfo withCover = MediaInfo::fromJson(j);
  EXPECT_EQ(withCover.nativeCoverTimeMs, 1500);
  EXPECT_EQ(withCover.toJson().size(), 6u);
  EXPECT_EQ(MediaInfo::fromJson(withCover.toJson()), withCover);

  for (const char* key : {"durationMs", "width", "height", "codec", "hasAudio"}) {
    Json missing = j;
    missing.erase(key);
    EXPECT_THROW(MediaInfo::fromJson(missing), DecodeError) << key;
    Json null = j;
    null[key] = nullptr;
    EXPECT_THROW(MediaInfo::fromJson(null), DecodeError) << key;
  }
  for (const auto& [key, value] : std::vector<std::pair<const char*, Json>>{
           {"durationMs", "3000"}, {"width", 1.5}, {"codec", 7}, {"hasAudio", 1}, {"nativeCoverTimeMs", "0"}}) {
    Json wrong = j;
    wrong[key] = value;
    EXPECT_THROW(MediaInfo::fromJson(wrong), DecodeError) << key;
  }
}

}  // namespace
}  // namespace tessel::core
