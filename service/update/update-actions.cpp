#include "service/update/update-actions.h"

#include "service/update/system-diagnostics.h"
#include "service/update/update-service.h"

namespace kestrel::update {

UpdateMetadataResponse fetchUpdateMetadataAction(const UpdateMetadataEnvelope& envelope, RequestContext& context) {
  return fetchMetadata(envelope.source, envelope.version, context);
}

PreparedUpdateResult downloadAndPrepareUpdateAction(const DownloadUpdateEnvelope& envelope, RequestContext& context) {
  return downloadAndPrepare(envelope, context);
}

std::optional<PreparedUpdateResult> getStagedUpdateAction(const NoPayload&, RequestContext&) { return stagedUpdate(); }

NullResult installAndRelaunchAction(const InstallUpdateEnvelope& envelope, RequestContext&) {
  installAndRelaunch(envelope.stagedAppPath, envelope.targetAppPath);
  return {};
}

SystemDiagnosticsInfo systemDiagnosticsAction(const NoPayload&, RequestContext&) { return collectSystemDiagnostics(); }

}  // namespace kestrel::update
