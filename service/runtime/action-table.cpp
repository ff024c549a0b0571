// Every action of the service, bound to its handler: one line per action. A new action
// is one more line here, with its handler's header included.
#include "service/runtime/action-table.h"

#include <chrono>

#include "service/generation/live-photo-pipeline.h"
#include "service/runtime/builtin-actions.h"
#include "service/runtime/envelopes.h"
#include "service/generation/live-photo-importer.h"
#include "service/generation/media-actions.h"
#include "service/generation/video-preview-generator.h"
#include "service/generation/working-folder.h"
#include "service/photos/photo-actions.h"
#include "service/photos/photo-diagnostics-log.h"
#include "service/photos/photo-library.h"
#include "service/update/system-diagnostics.h"
#include "service/update/update-actions.h"

namespace kestrel {

void bindActions(ActionTable& t) {
  t.bind("ping", &pingAction);
  t.bind("inspect", &inspectAction);
  t.bind("importLivePhotosFromLibrary", &photos::importLivePhotosFromLibrary);
  t.bind("pairLivePhotos", &pairLivePhotosAction);
  t.bind("preparePreview", &preparePreviewAction);
  t.bind("scanFolder", &scanFolderAction);
  t.bind("renderAndSave", &photos::renderAndSave);
  t.bind("renderAndValidate", &LivePhotoPipeline::renderAndValidate);
  t.bind("renderAndExport", &LivePhotoPipeline::renderAndExport);
  t.bind("cancel", &cancelAction);
  t.bind("fetchUpdateMetadata", &update::fetchUpdateMetadataAction, &update::metadataFailure);
  t.bind("openPhotos", &photos::openPhotos);
  t.bind("openPhotoPrivacySettings", &photos::openPhotoPrivacySettings);
  t.bind("resetPhotoAuthorization", &photos::resetPhotoAuthorization);
  t.bind("copyRepairCommands", &photos::copyRepairCommands);
  t.bind("fileCreationTime", &fileCreationTimeAction);
  t.bind("systemDiagnostics", &update::systemDiagnosticsAction);
  t.bind("copyDiagnosticText", &photos::copyDiagnosticText);
  t.bind("revealInFinder", &revealInFinderAction);
  t.bind("downloadAndPrepareUpdate", &update::downloadAndPrepareUpdateAction, &update::downloadFailure);
  t.bind("getStagedUpdate", &update::getStagedUpdateAction);
  t.bind("installAndRelaunch", &update::installAndRelaunchAction);
  // Renders of a service that was killed leave their folders behind (RAM-backed on most
  // systems): cleared before anything new starts.
  t.atStart(&LivePhotoPipeline::removeStaleWorkingFolders);
  // A save worker killed mid-copy leaves hidden copies in Pictures/Tessel; a person who never
  // saves again would otherwise keep them.
  t.atStart(&photos::PhotoLibrary::removeLeftSaveCopies);
  // So does a preview copy being written, beside the cache it would have joined.
  t.atStart(&VideoPreviewGenerator::removeLeftPartialCopies);
  // systemDiagnostics reports the Photos bridge's summary.
  update::setPhotoDiagnosticsSummary(
      [] { return photos::PhotoDiagnosticsLog::shared().feedbackSummary(std::chrono::system_clock::now()); });
}

bool runPhotoWorkerIfRequested(const std::vector<std::string>& arguments) { return photos::runPhotoWorker(arguments); }

}  // namespace kestrel
