// Every action of the service, bound to its handler: one line per action, in
// dispatch order. To bring an action to life, include its handler's header and
// replace `&unavailable<Envelope>` with the handler.
#include "service/runtime/action-table.h"

#include "service/generation/live-photo-pipeline.h"
#include "service/runtime/builtin-actions.h"
#include "service/runtime/envelopes.h"
#include "service/generation/live-photo-importer.h"
#include "service/generation/media-actions.h"
#include "service/generation/working-folder.h"
#include "service/photos/photo-actions.h"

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
  t.bind("fetchUpdateMetadata", &unavailable<UpdateMetadataEnvelope>);
  t.bind("openPhotos", &photos::openPhotos);
  t.bind("openPhotoPrivacySettings", &photos::openPhotoPrivacySettings);
  t.bind("resetPhotoAuthorization", &photos::resetPhotoAuthorization);
  t.bind("copyRepairCommands", &photos::copyRepairCommands);
  t.bind("fileCreationTime", &fileCreationTimeAction);
  t.bind("systemDiagnostics", &unavailable<NoPayload>);
  t.bind("copyDiagnosticText", &photos::copyDiagnosticText);
  t.bind("revealInFinder", &revealInFinderAction);
  t.bind("downloadAndPrepareUpdate", &unavailable<DownloadUpdateEnvelope>);
  t.bind("getStagedUpdate", &unavailable<NoPayload>);
  t.bind("installAndRelaunch", &unavailable<InstallUpdateEnvelope>);
  // Renders of a service that was killed leave their folders behind (RAM-backed on most
  // systems): cleared before anything new starts.
  t.atStart(&LivePhotoPipeline::removeStaleWorkingFolders);
}

bool runPhotoWorkerIfRequested(const std::vector<std::string>& arguments) { return photos::runPhotoWorker(arguments); }

}  // namespace kestrel
