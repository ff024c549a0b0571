#include "service/photos/photo-actions.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>

#include "platform/process/process.h"
#include "service/generation/file-manager.h"
#include "service/generation/live-photo-pipeline.h"
#include "service/generation/render-stages.h"
#include "service/generation/working-folder.h"
#include "service/photos/clipboard.h"
#include "service/photos/photo-authorization.h"
#include "service/photos/photo-library.h"
#include "service/photos/photo-reset.h"
#include "service/photos/photo-wording.h"
#include "service/photos/photo-worker-client.h"
#include "service/photos/photo-worker.h"

namespace fs = std::filesystem;

namespace kestrel::photos {
namespace {

ServiceError copyFailed() { return {"DIAGNOSTICS_COPY_FAILED", "未能复制诊断日志", "请重新尝试，或通过邮件反馈"}; }
// The same failure for the repair commands, in words about them: the permission dialog shows
// it beside its other ways out.
ServiceError repairCopyFailed() { return {"DIAGNOSTICS_COPY_FAILED", "未能复制修复命令", "请重新尝试；也可以改为导出到文件夹。"}; }
ServiceError settingsUnavailable() { return {"SETTINGS_UNAVAILABLE", "无法打开照片权限设置", wording::kSettingsRecovery}; }

bool hasDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* value = std::getenv(v); value && *value) return true;
  }
  return false;
}

// The render and the save, once the permission is granted.
SavedAssetResult renderThenSave(const RenderProject& project, const RequestContext& context, std::stop_token stop) {
  SavedAssetResult result;
  LivePhotoPipeline::generateThen(project, context, stop, [&](const fs::path& photo, const fs::path& video) {
    RenderStages::report(context, RenderStages::saving);
    try {
      result.localIdentifier = PhotoLibraryWorkerClient::savePair(photo, video, context.stopToken());
    } catch (const WorkerWaitCancelled&) {
      throw ServiceError::taskCancelled();
    }
    // The library's own record knows where the worker put the photo; a record that cannot be
    // read only leaves the place unsaid.
    try {
      for (const LibraryAsset& asset : PhotoLibrary::recordedAssets()) {
        if (asset.localIdentifier == result.localIdentifier && !asset.resources.empty()) result.photoPath = asset.resources.front().path;
      }
    } catch (...) {
    }
    RenderStages::report(context, RenderStages::completed);
    result.savedAt = SavedAssetResult::timestamp(std::chrono::system_clock::now());
  });
  return result;
}

}  // namespace

Deferred<SavedAssetResult> renderAndSave(const RenderEnvelope& envelope, RequestContext& context) {
  // A project being rendered or saved is refused before the person is asked for anything; the
  // claim is held from here until the save has ended.
  auto claim = std::make_shared<const LivePhotoPipeline::ProjectClaim>(envelope.project.id);
  auto job = context.beginSharedJob(envelope.project.id);
  RenderStages::report(context, RenderStages::requestingPhotoPermission);
  try {
    // The job's token: a cancel from the person closes the prompt still waiting for them.
    PhotoLibraryWorkerClient::requestAuthorization(job->token());
  } catch (const WorkerWaitCancelled&) {
    throw ServiceError::taskCancelled();
  }
  checkCancelled(job->token());
  // The render and the save are heavy work the person waits for.
  return HeavyJob<SavedAssetResult>{HeavyWorkPriority::foreground, job->token(),
                                    [claim, job, context, project = envelope.project] {
                                      return renderThenSave(project, context, job->token());
                                    }};
}

std::vector<ImportedLivePhoto> importLivePhotosFromLibrary(const NoPayload&, RequestContext& context) {
  const auto job = context.beginJob(context.requestId());
  try {
    return PhotoLibraryWorkerClient::importLivePhotos(job.token());
  } catch (const WorkerWaitCancelled&) {
    return {};
  }
}

NullResult openPhotos(const NoPayload&, RequestContext&) {
  std::error_code ec;
  const fs::path saved = PhotoLibrary::savedDirectory();
  const fs::path folder = fs::is_directory(saved, ec) ? saved : PhotoLibrary::picturesDirectory();
  if (!fs::is_directory(folder, ec) || !openFolderInDefaultApplication(folder.string())) {
    throw ServiceError("PHOTO_APP_UNAVAILABLE", "无法打开“照片”", wording::kPhotoAppRecovery);
  }
  return {};
}

NullResult openPhotoPrivacySettings(const NoPayload&, RequestContext& context) {
  if (!hasDisplay()) throw settingsUnavailable();
  // The dialog stays open after the answer; work of its own owns the worker until the user
  // closes it or the service shuts down, which waits for it.
  auto started = std::make_shared<std::promise<bool>>();
  std::future<bool> launched = started->get_future();
  context.runInBackground([started, stop = context.stopToken()] {
    try {
      PhotoLibraryWorkerClient::helperBundle();
      started->set_value(true);
    } catch (...) {
      started->set_value(false);
      return;
    }
    try {
      const WorkerLimits untilClosed{std::numeric_limits<int>::max(), std::chrono::milliseconds(200)};
      // A service that shuts down closes the dialog and removes its folder.
      PhotoLibraryWorkerClient::launch("photo-settings", {}, stop, &untilClosed);
    } catch (...) {
    }
  });
  if (!launched.get()) throw settingsUnavailable();
  return {};
}

NullResult resetPhotoAuthorization(const ResetEnvelope& envelope, RequestContext& context) {
  PhotoResetGate::Turn turn(context.photoResetGate(), context.stopToken());
  if (!turn.held()) throw ServiceError::taskCancelled();
  resetDeniedAuthorization(context, envelope.jobId);
  return {};
}

NullResult copyRepairCommands(const NoPayload&, RequestContext&) {
  std::string text;
  for (const std::string& line : PhotoAuthorization::repairCommandLines()) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  // A copy that did not happen must not be answered as done.
  if (!copyToClipboard(text)) throw repairCopyFailed();
  return {};
}

NullResult copyDiagnosticText(const DiagnosticTextEnvelope& envelope, RequestContext&) {
  if (!copyToClipboard(envelope.text)) throw copyFailed();
  return {};
}

bool runPhotoWorker(const std::vector<std::string>& arguments) { return PhotoLibraryWorker::runIfRequested(arguments); }

}  // namespace kestrel::photos
