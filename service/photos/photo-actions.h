// The service actions of the Photos bridge, bound in the runtime's action table.
#pragma once

#include <vector>

#include "service/runtime/envelopes.h"
#include "service/runtime/handler.h"
#include "service/runtime/media-records.h"

namespace kestrel::photos {

// Ask for the add permission, then render and save the pair into the library as heavy work. A
// project id that is being rendered or saved here is refused first (INVALID_PROJECT, as a
// render is), before the permission step.
Deferred<SavedAssetResult> renderAndSave(const RenderEnvelope& envelope, RequestContext& context);
// Pick Live Photos from the library; an empty list when cancelled or nothing was chosen.
std::vector<ImportedLivePhoto> importLivePhotosFromLibrary(const NoPayload&, RequestContext& context);
// Opens <Pictures>/Tessel (else Pictures) in the desktop's folder application.
NullResult openPhotos(const NoPayload&, RequestContext& context);
// Opens Tessel's own permission dialog (a worker's), the stand-in for system settings.
NullResult openPhotoPrivacySettings(const NoPayload&, RequestContext& context);
// Resets the Photos permissions and waits until the reset shows; one reset at a time.
NullResult resetPhotoAuthorization(const ResetEnvelope& envelope, RequestContext& context);
// Put the repair command lines / the given text on the clipboard, or DIAGNOSTICS_COPY_FAILED.
NullResult copyRepairCommands(const NoPayload&, RequestContext& context);
NullResult copyDiagnosticText(const DiagnosticTextEnvelope& envelope, RequestContext& context);

// The Photos worker modes of a kestrel started with a mode word.
bool runPhotoWorker(const std::vector<std::string>& arguments);

}  // namespace kestrel::photos
