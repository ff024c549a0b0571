// The handlers of the update actions and of systemDiagnostics, bound in
// service/runtime/action-table.cpp.
#pragma once

#include <exception>
#include <optional>

#include "service/runtime/envelopes.h"
#include "service/runtime/handler.h"
#include "service/update/update-records.h"

namespace kestrel::update {

// The metadata fetch answers every failure that is not already a ServiceError (its
// payload's decoding included) with UPDATE_METADATA_FAILED, the download with
// UPDATE_DOWNLOAD_FAILED, the failure's own text after theirs; bound with their actions
// (action-table.cpp), they log the failure as the error funnel does.
ServiceError metadataFailure(const std::exception_ptr& error);
ServiceError downloadFailure(const std::exception_ptr& error);

UpdateMetadataResponse fetchUpdateMetadataAction(const UpdateMetadataEnvelope& envelope, RequestContext& context);
PreparedUpdateResult downloadAndPrepareUpdateAction(const DownloadUpdateEnvelope& envelope, RequestContext& context);
std::optional<PreparedUpdateResult> getStagedUpdateAction(const NoPayload&, RequestContext& context);
NullResult installAndRelaunchAction(const InstallUpdateEnvelope& envelope, RequestContext& context);
SystemDiagnosticsInfo systemDiagnosticsAction(const NoPayload&, RequestContext& context);

}  // namespace kestrel::update
