/*
 * Thin handlers that unpack an action's envelope, pass it to the update service or the diagnostics
 * collector, and hand back the result. They catch nothing themselves: exceptions leave the
 * handler, and metadataFailure or downloadFailure turns one into the ServiceError the caller sees.
 */
#include "service/update/update-actions.h"

#include "service/runtime/diagnostics-log.h"
#include "service/runtime/error-mapper.h"
#include "service/update/system-diagnostics.h"
#include "service/update/update-service.h"
#include "service/update/update-texts.h"

namespace kestrel::update {
namespace {

// The debug description goes to the log, while the answer carries the prefix followed by the user
// description, so technical detail stays out of the message.
ServiceError ownFailure(const std::exception_ptr& error, const char* code, const char* prefix, const char* recovery) {
  logDiagnostic("[Kestrel] ", ErrorMapper::debugDescription(error));
  return {code, prefix + ErrorMapper::userDescription(error), recovery};
}

}  // namespace

ServiceError metadataFailure(const std::exception_ptr& error) {
  return ownFailure(error, "UPDATE_METADATA_FAILED", texts::kMetadataFailedPrefix, texts::kMetadataFailedRecovery);
}

ServiceError downloadFailure(const std::exception_ptr& error) {
  return ownFailure(error, "UPDATE_DOWNLOAD_FAILED", texts::kDownloadFailedPrefix, texts::kDownloadFailedRecovery);
}

UpdateMetadataResponse fetchUpdateMetadataAction(const UpdateMetadataEnvelope& envelope, RequestContext& context) {
  return fetchMetadata(envelope.source, envelope.version, context);
}

PreparedUpdateResult downloadAndPrepareUpdateAction(const DownloadUpdateEnvelope& envelope, RequestContext& context) {
  return downloadAndPrepare(envelope, context);
}

std::optional<PreparedUpdateResult> getStagedUpdateAction(const NoPayload&, RequestContext&) { return stagedUpdate(); }

// Both paths are passed on as received; no check of them happens at this level.
NullResult installAndRelaunchAction(const InstallUpdateEnvelope& envelope, RequestContext&) {
  installAndRelaunch(envelope.stagedAppPath, envelope.targetAppPath);
  return {};
}

SystemDiagnosticsInfo systemDiagnosticsAction(const NoPayload&, RequestContext&) { return collectSystemDiagnostics(); }

}  // namespace kestrel::update
