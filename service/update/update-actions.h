// The handlers of the update actions and of systemDiagnostics, bound in
// service/runtime/action-table.cpp.
#pragma once

#include <optional>

#include "service/runtime/envelopes.h"
#include "service/runtime/handler.h"
#include "service/update/update-records.h"

namespace kestrel::update {

UpdateMetadataResponse fetchUpdateMetadataAction(const UpdateMetadataEnvelope& envelope, RequestContext& context);
PreparedUpdateResult downloadAndPrepareUpdateAction(const DownloadUpdateEnvelope& envelope, RequestContext& context);
std::optional<PreparedUpdateResult> getStagedUpdateAction(const NoPayload&, RequestContext& context);
NullResult installAndRelaunchAction(const InstallUpdateEnvelope& envelope, RequestContext& context);
SystemDiagnosticsInfo systemDiagnosticsAction(const NoPayload&, RequestContext& context);

}  // namespace kestrel::update
