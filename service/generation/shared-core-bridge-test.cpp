// The core check of a render project: the order of its refusals, what the core document
// is made of, and the clip ids' stable asset ids.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/model/core-error.h"
#include "core/model/templates.h"
#include "service/generation/shared-core-bridge.h"
#include "service/runtime/service-error.h"

namespace kestrel {
namespace {

namespace core = tessel::core;

// The source runs 5000 ms from a start of 0, which covers the 3000 ms canvas that project() sets.
// The path names no real file, as the bridge tests only cover photos on disk.
RenderProject::Clip clip(std::string id, std::string slot) {
  RenderProject::Clip c;
  c.id = std::move(id);
  c.sourcePath = "/media/" + c.id + ".mov";
  c.sourceDurationMs = 5000;
  c.startTimeMs = 0;
  c.crop = {0.5, 0.5, 1};
  c.targetSlotId = std::move(slot);
  c.audioEnabled = true;
  c.coverTimeMs = 100;
  return c;
}

// The id is a well-formed UUID, so makeDocument keeps it as the document's id instead of drawing a
// random one.
RenderProject project(std::string templateId, std::vector<RenderProject::Clip> clips) {
  RenderProject p;
  p.id = "8C1C3F1E-5B7A-4C2D-9E8F-0A1B2C3D4E5F";
  p.templateId = std::move(templateId);
  p.canvas = {1080, 1920, 30, 3000};
  p.clips = std::move(clips);
  p.coverTimeMs = 100;
  return p;
}

// The photo's size differs from the motion size, so a mix-up of the two pairs shows in the asset
// checks.
LivePhotoSource livePhoto() { return {"/media/live.heic", "ID", 4032, 3024, 1920, 1440}; }

// The code of the refusal, or "" when the project passes.
ServiceError refusal(const RenderProject& p) {
  // Only ServiceError is caught. A core error that validate let through untranslated would escape
  // from here and fail the test.
  try {
    SharedCoreBridge::validate(p);
  } catch (const ServiceError& e) {
    return e;
  }
  // A default-made error stands for a pass, which is why passing cases expect {}.
  return {};
}

TEST(SharedCoreBridgeTest, RefusesInItsFixedOrder) {
  // A fresh project on each call keeps one case's edits out of the next.
  auto side = [] { return project("side-2", {clip("a", "left"), clip("b", "right")}); };
  struct Case {
    const char* name;
    RenderProject project;
    ServiceError expected;
  };
  std::vector<Case> cases;
  cases.push_back({"passes", side(), {}});
  // Template ids match by exact spelling: "single" passes elsewhere in these tests, "Single" does
  // not.
  cases.push_back({"template case differs", project("Single", {clip("a", "full")}),
                   {"INVALID_PROJECT", "项目模板不受支持", "请更新应用后重试"}});
  {
    // The unreadable cover sits on the first clip and the missing photo on the second. A single
    // loop making both checks per clip would report the cover first, so this case holds the two
    // passes apart.
    RenderProject p = side();
    p.clips[0].coverPhotoPath = "/no/such/cover.jpg";
    p.clips[1].kind = "livePhoto";
    cases.push_back({"live photo without photo before unreadable cover", p,
                     {"INVALID_LIVE_PHOTO", "Live Photo 缺少配对照片", "请重新添加原始照片与配对 MOV"}});
  }
  {
    RenderProject p = side();
    p.clips[1].coverPhotoPath = "/no/such/cover.jpg";
    cases.push_back({"unreadable cover", p,
                     {"COVER_IMAGE_FAILED", "无法读取封面图片", "请确认图片格式为 JPG、PNG 或 HEIC"}});
  }
  {
    // An empty path has to count as no cover before the disk is asked, since access() on "" fails
    // and would refuse the project.
    RenderProject p = side();
    p.clips[1].coverPhotoPath = "";
    cases.push_back({"empty cover path is no cover", p, {}});
  }
  // The template id is recognised, so the refusal comes from the core's count of clips and not
  // from the template check.
  cases.push_back({"grid-4 is known but needs four clips", project("grid-4", {clip("a", "top-left")}),
                   {"INVALID_PROJECT", core::coreText::assetCountMismatch, "请返回编辑器并重新生成"}});
  {
    // 3050 lies inside the bounds of 1000 to 15000, so it is the step that refuses it, although
    // the text is the one used for the bounds.
    RenderProject p = side();
    p.canvas.durationMs = 3050;
    cases.push_back({"duration off the grid", p,
                     {"INVALID_PROJECT", core::coreText::durationOutOfRange, "请返回编辑器并重新生成"}});
  }
  {
    RenderProject p = side();
    p.canvas.durationMs = 15000;
    // Sources of 20000 ms outlast both canvas durations tried here, leaving the duration bound to
    // decide.
    p.clips[0].sourceDurationMs = p.clips[1].sourceDurationMs = 20000;
    cases.push_back({"the service's own upper bound", p, {}});
    // The earlier case holds its own copy of the project, so it still checks 15000.
    p.canvas.durationMs = 15100;
    cases.push_back({"beyond it", p, {"INVALID_PROJECT", core::coreText::durationOutOfRange, "请返回编辑器并重新生成"}});
  }
  {
    // There are still two clips for two slots, so the count is right and only the repeated slot
    // can be refused.
    RenderProject p = side();
    p.clips[1].targetSlotId = "left";
    cases.push_back({"slot used twice", p, {"INVALID_PROJECT", core::coreText::duplicateSlot, "请返回编辑器并重新生成"}});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.project), c.expected) << c.name;
  }
}

// One byte of text is enough to pass, because the check asks whether the file can be read and
// never decodes it. The process id in the name keeps test runs side by side from sharing the file.
TEST(SharedCoreBridgeTest, AReadableCoverPhotoPasses) {
  auto file = std::filesystem::temp_directory_path() / ("bridge-cover-" + std::to_string(::getpid()) + ".jpg");
  std::ofstream(file) << "x";
  RenderProject p = project("single", {clip("a", "full")});
  p.clips[0].coverPhotoPath = file.string();
  EXPECT_EQ(refusal(p), ServiceError{});
  std::filesystem::remove(file);
}

TEST(SharedCoreBridgeTest, BuildsTheDocumentTheRenderProjectDescribes) {
  // The fourth clip gets no placement because of its position, past the three slots, and not
  // because "x" is an unknown slot.
  RenderProject p = project("side-3", {clip("a", "left"), clip("b", "center"), clip("c", "right"), clip("d", "x")});
  p.clips[0].crop = {1.7, -0.2, 5};
  p.clips[1].crop = {0.25, 0.75, 0.5};
  // The kind says video while live photo data is present; the asset is expected to follow the
  // data.
  p.clips[2].kind = "video";
  p.clips[2].livePhoto = livePhoto();
  core::ProjectDocument doc = SharedCoreBridge::makeDocument(p);

  EXPECT_EQ(doc.id().text(), p.id);
  EXPECT_EQ(doc.outputDurationMs, 3000);
  EXPECT_EQ(doc.canvas.aspectRatio, core::AspectRatioID::custom);
  EXPECT_EQ(doc.canvas.customRatio, (core::CustomRatio{1080, 1920}));
  ASSERT_EQ(doc.assets.size(), 4u);
  ASSERT_EQ(doc.placements.size(), 3u) << "the fourth clip has no slot";

  const core::SourceAsset& video = doc.assets[0];
  EXPECT_EQ(video.kind, core::SourceAssetKind::video);
  EXPECT_EQ(video.displayName, "a.mov");
  EXPECT_EQ(video.relativePath, "/media/a.mov");
  EXPECT_EQ(video.width, 0);
  EXPECT_EQ(video.codec, "unknown");

  const core::SourceAsset& live = doc.assets[2];
  EXPECT_EQ(live.kind, core::SourceAssetKind::livePhoto);
  EXPECT_EQ(live.relativePath, "/media/live.heic");
  EXPECT_EQ(live.pairedRelativePath, "/media/c.mov");
  EXPECT_EQ(live.displayName, "c.mov");
  EXPECT_EQ(live.width, 4032);
  EXPECT_EQ(live.motionWidth, 1920);

  EXPECT_EQ(doc.placements[0].crop, (core::CropPosition{1, 0, 3}));
  EXPECT_EQ(doc.placements[1].crop.scale, 1);
  EXPECT_EQ(doc.placements[0].sourceAssetID, doc.assets[0].id());
  EXPECT_EQ(doc.placements[2].slotID, "right");
  EXPECT_TRUE(doc.placements[2].segmentStartInitialized);
  EXPECT_EQ(doc.placements[2].coverSource, core::CoverSource::legacy);

  // Unlike a clip id, a project id that is no UUID is not packed into one: the document gets a
  // random id.
  p.id = "not-a-uuid";
  EXPECT_NE(SharedCoreBridge::makeDocument(p).id().text(), "not-a-uuid");
}

// The last case has a shorter side of 1080, which alone would give p1080; its longer side of 3242
// exceeds 3240 and lifts it to p4k.
TEST(SharedCoreBridgeTest, QualityFollowsTheCanvasPixelSize) {
  const std::pair<RenderProject::Canvas, core::ExportQuality> cases[] = {
      {{1080, 1920, 30, 3000}, core::ExportQuality::p1080},
      {{720, 1280, 30, 3000}, core::ExportQuality::p720},
      {{2160, 3840, 30, 3000}, core::ExportQuality::p4k},
      {{1080, 3242, 30, 3000}, core::ExportQuality::p4k},
  };
  for (const auto& [canvas, quality] : cases) {
    RenderProject p = project("single", {clip("a", "full")});
    p.canvas = canvas;
    EXPECT_EQ(SharedCoreBridge::makeDocument(p).canvas.quality, quality) << canvas.width << "x" << canvas.height;
  }
}

TEST(SharedCoreBridgeTest, StableIdsKeepUuidsAndPackOtherIdsWithoutHashing) {
  // "clip-1" fills the first six bytes with 63 6C 69 70 2D 31. The rest stay zero except the
  // version and variant bits, which give the 5 and the 8. An id that is already a UUID keeps its
  // value and prints in upper case.
  const std::pair<std::string, std::string> cases[] = {
      {"clip-1", "636C6970-2D31-5000-8000-000000000000"},
      {"", "00000000-0000-5000-8000-000000000000"},
      {"0b6f5c1e-2a3b-4c5d-8e9f-a0b1c2d3e4f5", "0B6F5C1E-2A3B-4C5D-8E9F-A0B1C2D3E4F5"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(SharedCoreBridge::stableID(id).text(), text) << id;
  // The two ids differ only in their last character, beyond the 16 bytes that are copied, so they
  // share one asset id.
  EXPECT_EQ(SharedCoreBridge::stableID("clip-00000000000001"), SharedCoreBridge::stableID("clip-00000000000002"));
}

}  // namespace
}  // namespace kestrel
