#include "service/generation/live-photo-pipeline.h"

#include <cmath>
#include <future>
#include <optional>

#include "core/model/templates.h"
#include "platform/paths/paths.h"
#include "platform/process/cancellation.h"
#include "platform/process/process.h"
#include "service/generation/compatibility-transcoder.h"
#include "service/generation/cover-stills.h"
#include "service/generation/generation-texts.h"
#include "service/generation/live-photo-checks.h"
#include "service/generation/media-probe.h"
#include "service/generation/render-stages.h"
#include "service/generation/template-layout.h"
#include "service/generation/uuid.h"
#include "service/generation/video-renderer.h"
#include "service/generation/working-folder.h"
#include "service/runtime/service-error.h"

namespace fs = std::filesystem;
namespace texts = kestrel::generation::texts;

namespace kestrel::LivePhotoPipeline {
namespace {

struct GeneratedPair {
  fs::path directory;
  fs::path photoURL;
  fs::path videoURL;
};

ServiceError countMismatch() { return {"INVALID_PROJECT", texts::kAssetCountMismatch, texts::kAssetCountMismatchRecovery}; }
ServiceError zoomInvalid() { return {"INVALID_PROJECT", texts::kCropZoomInvalid, texts::kRegenerateRecovery}; }

GeneratedPair generateAndValidate(const RenderProject& original, const RequestContext& context,
                                  const std::stop_token& stop, std::optional<WorkingFolder>& folder) {
  validate(original);
  RenderStages::report(context, RenderStages::inspecting);
  // Each clip is opened once here; the transcoding check and the render take it from there.
  std::vector<InspectedClip> clips;
  for (const RenderProject::Clip& clip : original.clips) {
    clips.push_back(MediaInspector::openForRender(clip.sourcePath, clip.livePhoto ? 1000 : 2500, clip.isLivePhoto()));
    if (clip.livePhoto) checkLivePhotoClip(clip, clips.back().info.durationMs);
    checkCancelled(stop);
  }

  folder.emplace(original.id);
  const fs::path directory = folder->path();

  GeneratedPair pair{directory, directory / "cover.jpg", directory / "paired.mov"};
  const std::string contentIdentifier = makeUuidString();

  RenderStages::report(context, RenderStages::transcoding);
  const RenderProject project = CompatibilityTranscoder::prepare(
      original, directory, stop, [&](double f) { RenderStages::report(context, RenderStages::transcoding, f); },
      clips);
  checkCancelled(stop);

  RenderStages::report(context, RenderStages::rendering);
  // The cover takes its pictures from the render as it decodes them, and is made beside the
  // movie: with processors to spare while it renders; on two or fewer once the render has read
  // its last picture, while the encoder finishes (sooner, it would only take processor time
  // from the render and hold its pictures beside the decoders').
  CoverStills stills(project.clips.size());
  // Stopped as well when the render fails: its failure is the one reported.
  tessel::ChildStopSource coverStop(stop);
  const bool spare = tessel::process::usableProcessors() > 2;
  std::future<void> cover = std::async(std::launch::async, [&] {
    if (!spare && !stills.waitClosed(coverStop.token())) return;
    writeCover(project, pair.photoURL, contentIdentifier, coverStop.token(), &stills);
  });
  try {
    VideoRenderer::render(project, pair.videoURL, contentIdentifier, stop,
                          [&](double f) { RenderStages::report(context, RenderStages::rendering, f); }, &stills,
                          &clips);
    stills.close();
    checkCancelled(stop);
  } catch (...) {
    // The render's failure is the one reported; the cover stops at its next check.
    coverStop.requestStop();
    stills.close();
    cover.wait();
    throw;
  }

  RenderStages::report(context, RenderStages::writingMetadata);
  cover.get();
  checkCancelled(stop);

  RenderStages::report(context, RenderStages::validating);
  validatePair(pair.photoURL, pair.videoURL, stop);
  checkCancelled(stop);
  return pair;
}

}  // namespace

int expectedClipCount(std::string_view templateId) {
  const tessel::core::TemplateDefinition* entry = TemplateLayout::definition(templateId);
  return entry ? static_cast<int>(entry->requiredAssetCount) : 0;
}

void validate(const RenderProject& project) {
  // The id names a folder: refuse anything that is not one plain name before it is used.
  checkRenderProjectId(project.id);
  checkWithCoreRules(project);

  const auto invalid = [] { return ServiceError::invalidProjectParameters(); };
  if (project.clips.empty() || project.clips.size() > 3) throw invalid();
  const int64_t w = project.canvas.width, h = project.canvas.height;
  const int64_t longSide = std::max(w, h), shortSide = std::min(w, h);
  if (longSide > 3840 || shortSide < 2 || shortSide > 2160 || w % 2 != 0 || 3 * shortSide + 2 < longSide ||
      h % 2 != 0) {
    throw invalid();
  }
  const int64_t D = project.canvas.durationMs;
  if (D < 1000 || D > 15000 || project.canvas.fps != 30 || project.coverTimeMs < 0 || project.coverTimeMs >= D) {
    throw invalid();
  }
  for (const RenderProject::Clip& clip : project.clips) {
    if (clip.startTimeMs < 0 || clip.coverTimeMs < 0 || clip.coverTimeMs >= D) throw invalid();
    // A zoom beyond the page's 3 renders as 3 (SharedCoreBridge::cropZoom); only a scale
    // that is not a finite number is refused.
    if (!std::isfinite(clip.crop.scale)) throw zoomInvalid();
  }
  if (static_cast<int>(project.clips.size()) != expectedClipCount(project.templateId)) throw countMismatch();
}

fs::path workingDirectory(const std::string& projectId) {
  checkRenderProjectId(projectId);
  const fs::path outer = tessel::paths::temporaryDirectory() / "Tessel";
  const fs::path folder = outer / projectId;
  // A "Tessel" that is a link elsewhere would carry the work out of the private folder.
  std::error_code ec;
  fs::create_directories(outer);
  if (fs::is_symlink(outer, ec) || !tessel::paths::isInside(folder, outer) ||
      !tessel::paths::isInside(folder, tessel::paths::temporaryDirectory())) {
    throw ServiceError::invalidProjectParameters();
  }
  return folder;
}

void generateThen(const RenderProject& project, const RequestContext& context, std::stop_token stop,
                  const std::function<void(const fs::path& photo, const fs::path& video)>& deliver) {
  std::optional<WorkingFolder> folder;
  const GeneratedPair pair = generateAndValidate(project, context, stop, folder);
  deliver(pair.photoURL, pair.videoURL);
}

PairValidationResult validateOnly(const RenderProject& project, const RequestContext& context, std::stop_token stop) {
  std::optional<WorkingFolder> folder;
  generateAndValidate(project, context, stop, folder);
  return {true, project.canvas.durationMs};
}

ExportedPairResult exportToFolder(const RenderProject& project, const std::string& directoryPath,
                                  const RequestContext& context, std::stop_token stop) {
  validate(project);
  checkExportFolder(directoryPath);
  std::optional<WorkingFolder> folder;
  const GeneratedPair pair = generateAndValidate(project, context, stop, folder);
  checkCancelled(stop);
  RenderStages::report(context, RenderStages::exportingFiles);
  ExportedPairResult result =
      copyPair(pair.photoURL, pair.videoURL, directoryPath, std::chrono::system_clock::now(), stop);
  RenderStages::report(context, RenderStages::completed);
  return result;
}

namespace {

// The road as heavy work the person waits for, under the project's claim and job from now
// until it ends; what fails the checks here is answered at once.
template <class Result>
Deferred<Result> renderJob(const RenderProject& project, const RequestContext& context,
                           std::function<Result(const RequestContext&, std::stop_token)> road) {
  auto claim = std::make_shared<const ProjectClaim>(project.id);
  auto job = context.beginSharedJob(project.id);
  validate(project);
  return HeavyJob<Result>{HeavyWorkPriority::foreground, job->token(),
                          [claim, job, context, road = std::move(road)] { return road(context, job->token()); }};
}

}  // namespace

Deferred<PairValidationResult> renderAndValidate(const RenderEnvelope& envelope, RequestContext& context) {
  return renderJob<PairValidationResult>(envelope.project, context,
                                         [project = envelope.project](const RequestContext& c, std::stop_token stop) {
                                           return validateOnly(project, c, stop);
                                         });
}

Deferred<ExportedPairResult> renderAndExport(const FolderExportEnvelope& envelope, RequestContext& context) {
  Deferred<ExportedPairResult> export_ = renderJob<ExportedPairResult>(
      envelope.project, context,
      [project = envelope.project, folder = envelope.directoryPath](const RequestContext& c, std::stop_token stop) {
        return exportToFolder(project, folder, c, stop);
      });
  checkExportFolder(envelope.directoryPath);
  return export_;
}

}  // namespace kestrel::LivePhotoPipeline
