/*
 * Turns a render project into a core document and runs the core's validation on it, reporting
 * refusals as service errors. validate builds the document through makeDocument, which itself
 * refuses an unknown template first and faulty clips second, before the core sees anything. Assets
 * and placements are built separately and meet through stableID, which gives the same asset id for
 * the same clip id on both sides. No state is kept between calls.
 */
#include "service/generation/shared-core-bridge.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "core/model/core-error.h"
#include "core/model/project-validation.h"
#include "core/model/templates.h"
#include "core/model/timeline.h"
#include "service/generation/generation-texts.h"
#include "service/runtime/service-error.h"

namespace texts = kestrel::generation::texts;

namespace kestrel::SharedCoreBridge {

namespace core = tessel::core;

namespace {

// The service's own Live duration bounds replace the core's for this check.
constexpr core::DurationRange kServiceDurationBounds{1000, 15000};

// The name of the document that only lives for the check.
constexpr const char* kDocumentName = "Linux project";

ServiceError unsupportedTemplate() { return {"INVALID_PROJECT", texts::kTemplateUnsupported, texts::kUpdateAppRecovery}; }
ServiceError livePhotoWithoutPhoto() {
  return {"INVALID_LIVE_PHOTO", texts::kPairPhotoMissing, texts::kPairPhotoMissingRecovery};
}
ServiceError unreadableCover() { return {"COVER_IMAGE_FAILED", texts::kCoverUnreadable, texts::kCoverUnreadableRecovery}; }

core::TemplateID templateOf(const RenderProject& project) {
  auto id = core::fromRawValue<core::TemplateID>(project.templateId);
  if (!id) throw unsupportedTemplate();
  return *id;
}

// Two passes on purpose: a missing pair photo on any clip is reported before an unreadable cover
// on an earlier one.
void checkClips(const RenderProject& project) {
  for (const RenderProject::Clip& clip : project.clips) {
    if (clip.kind == "livePhoto" && !clip.livePhoto) throw livePhotoWithoutPhoto();
  }
  for (const RenderProject::Clip& clip : project.clips) {
    // No path means no cover, which is fine. For a given path only read permission is tested, so a
    // file that is not an image passes here.
    auto cover = clip.effectiveCoverPhotoPath();
    if (cover && ::access(cover->c_str(), R_OK) != 0) throw unreadableCover();
  }
}

// The last component of a path, trailing slashes ignored ("/a/b.mov" -> "b.mov").
std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  // A path of "/" alone is returned whole; cutting after its slash would leave an empty name.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// For a live photo the still is the main file and the clip's own source becomes the paired movie,
// though the display name still comes from the movie. The choice rests on the live photo data, not
// on the clip's kind. A plain video is not probed, hence size 0 and codec "unknown".
core::SourceAsset assetOf(const RenderProject::Clip& clip) {
  const auto& live = clip.livePhoto;
  return core::SourceAsset(
      stableID(clip.id), lastPathComponent(clip.sourcePath), live ? live->photoPath : clip.sourcePath,
      clip.sourceDurationMs, live ? live->width : 0, live ? live->height : 0, "unknown",
      live ? core::SourceAssetKind::livePhoto : core::SourceAssetKind::video,
      live ? std::optional<std::string>(clip.sourcePath) : std::nullopt, false, std::nullopt,
      live ? std::optional<std::int64_t>(live->motionWidth) : std::nullopt,
      live ? std::optional<std::int64_t>(live->motionHeight) : std::nullopt);
}

core::Placement placementOf(const RenderProject::Clip& clip) {
  // CropPosition's initializer clamps the centres to 0...1 and the zoom to 1...3.
  core::CropPosition crop(clip.crop.normalizedCenterX, clip.crop.normalizedCenterY, clip.crop.scale);
  // The placement's own id is random, but its asset id must be derived exactly as in assetOf, or
  // it would point at no asset.
  return core::Placement(core::Uuid::random(), stableID(clip.id), clip.targetSlotId, clip.startTimeMs, true, crop,
                         clip.audioEnabled, clip.coverTimeMs, core::CoverSource::legacy, 0);
}

// Taking the shorter and longer side makes portrait and landscape equal. The 720 test comes first,
// so a 720-wide canvas stays p720 however long it is. Other small sizes fall through to p1080, as
// does 1080x3240, the last length before p4k.
core::ExportQuality qualityOf(const RenderProject::Canvas& canvas) {
  std::int64_t shorter = std::min(canvas.width, canvas.height);
  std::int64_t longer = std::max(canvas.width, canvas.height);
  if (shorter == 720) return core::ExportQuality::p720;
  if (shorter > 1080 || longer > 3240) return core::ExportQuality::p4k;
  return core::ExportQuality::p1080;
}

}  // namespace

// Goes through the same core type as placementOf, so the zoom returned is the one the check used:
// 5 becomes 3, and 0.5 becomes 1.
double cropZoom(const RenderProject::Crop& crop) {
  return core::CropPosition(crop.normalizedCenterX, crop.normalizedCenterY, crop.scale).scale;
}

core::Uuid stableID(std::string_view id) {
  if (auto uuid = core::Uuid::parse(id)) return *uuid;
  core::Uuid::Bytes bytes{};
  // Shorter ids are padded by the zeroed array; bytes past the sixteenth are dropped, so long ids
  // with the same beginning collide.
  std::copy_n(id.begin(), std::min<std::size_t>(id.size(), bytes.size()), bytes.begin());
  // Sets the UUID version to 5 and, below, the variant bits to 10, overwriting those bits of the
  // id: a byte of 0x30 here becomes 0x50.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return core::Uuid(bytes);
}

core::ProjectDocument makeDocument(const RenderProject& project) {
  core::TemplateID templateID = templateOf(project);
  checkClips(project);

  std::vector<core::SourceAsset> assets;
  for (const RenderProject::Clip& clip : project.clips) assets.push_back(assetOf(clip));

  // Clips beyond the template's slots bring an asset but no placement.
  const std::size_t slotCount = core::TemplateCatalog::definition(templateID).slots.size();
  std::vector<core::Placement> placements;
  // Clips take part by position, and their slot ids are copied unchecked; a duplicate slot is left
  // for the core to refuse.
  for (std::size_t i = 0; i < project.clips.size() && i < slotCount; ++i) {
    placements.push_back(placementOf(project.clips[i]));
  }

  core::CanvasSettings canvas(core::AspectRatioID::custom, qualityOf(project.canvas),
                              core::CustomRatio{project.canvas.width, project.canvas.height},
                              core::WatermarkSettings::defaultSettings());
  core::ProjectDocument document(core::Uuid::parse(project.id).value_or(core::Uuid::random()), kDocumentName,
                                 templateID, canvas, std::move(assets), std::move(placements),
                                 std::chrono::system_clock::now(), project.canvas.durationMs,
                                 core::WallpaperMotionCurve::uniform);
  // Works on the document in place, so it has to follow the placements and come before validation.
  core::ProjectTimeline::normalizeCovers(document);
  return document;
}

void validate(const RenderProject& project) {
  // Stays outside the try block: its service errors already carry their own code and recovery
  // text.
  core::ProjectDocument document = makeDocument(project);
  try {
    core::ProjectValidation::validate(document, kServiceDurationBounds);
  } catch (const core::TesselCoreError& e) {
    // The core's own text becomes the message, while code and recovery are the same for every core
    // refusal.
    throw ServiceError("INVALID_PROJECT", e.localizedDescription(), texts::kRegenerateRecovery);
  }
}

}  // namespace kestrel::SharedCoreBridge
