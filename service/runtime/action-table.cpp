// Every action of the service, bound to its handler: one line per action, in
// dispatch order. To bring an action to life, include its handler's header and
// replace `&unavailable<Envelope>` with the handler.
#include "service/runtime/action-table.h"

#include "service/generation/live-photo-pipeline.h"
#include "service/runtime/builtin-actions.h"
#include "service/runtime/envelopes.h"
#include "service/generation/live-photo-importer.h"
#include "service/generation/media-actions.h"
#include "service/update/update-actions.h"

namespace kestrel {

void bindActions(ActionTable& t) {
  t.bind("ping", &pingAction);
  t.bind("inspect", &inspectAction);
  t.bind("importLivePhotosFromLibrary", &unavailable<NoPayload>);
  t.bind("pairLivePhotos", &pairLivePhotosAction);
  t.bind("preparePreview", &preparePreviewAction);
  t.bind("scanFolder", &scanFolderAction);
  t.bind("renderAndSave", &unavailable<RenderEnvelope>);
  t.bind("renderAndValidate", &LivePhotoPipeline::renderAndValidate);
  t.bind("renderAndExport", &LivePhotoPipeline::renderAndExport);
  t.bind("cancel", &cancelAction);
  t.bind("fetchUpdateMetadata", &update::fetchUpdateMetadataAction);
  t.bind("openPhotos", &unavailable<NoPayload>);
  t.bind("openPhotoPrivacySettings", &unavailable<NoPayload>);
  t.bind("resetPhotoAuthorization", &unavailable<ResetEnvelope>);
  t.bind("copyRepairCommands", &unavailable<NoPayload>);
  t.bind("fileCreationTime", &fileCreationTimeAction);
  t.bind("systemDiagnostics", &update::systemDiagnosticsAction);
  t.bind("copyDiagnosticText", &unavailable<DiagnosticTextEnvelope>);
  t.bind("revealInFinder", &revealInFinderAction);
  t.bind("downloadAndPrepareUpdate", &update::downloadAndPrepareUpdateAction);
  t.bind("getStagedUpdate", &update::getStagedUpdateAction);
  t.bind("installAndRelaunch", &update::installAndRelaunchAction);
}

// The Photos library bridge binds its worker here. Until then no worker mode is
// complete, and a worker start ends at once, as a worker with nothing to run does.
bool runPhotoWorkerIfRequested(const std::vector<std::string>& /*arguments*/) { return false; }

}  // namespace kestrel
