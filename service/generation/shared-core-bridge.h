// SharedCoreBridge: judges a render project by the core library's project rules.
//
// validate() builds the core ProjectDocument that the render project describes (in
// memory only, never stored or returned), normalises its covers and validates it with
// the service's duration bounds (1000...15000 ms). Every refusal is a ServiceError the
// page can show: INVALID_PROJECT (unknown template, or a core rule with the core's own
// text), INVALID_LIVE_PHOTO (a "livePhoto" clip without its photo), COVER_IMAGE_FAILED
// (a cover photo that cannot be read). The pipeline calls it before its own checks.
// Stateless; any thread.
#pragma once

#include <string_view>

#include "core/model/project-document.h"
#include "core/model/uuid.h"
#include "service/runtime/render-project.h"

namespace kestrel::SharedCoreBridge {

// Returns when the project passes; throws ServiceError for each refusal above.
void validate(const RenderProject& project);

// The document validate() checks, after the template and clip checks (steps that
// throw the same errors as validate()). Exposed for tests.
tessel::core::ProjectDocument makeDocument(const RenderProject& project);

// The zoom a render applies for a crop: its scale held to 1...3 by the core's own crop rule
// (not a number counts as 1), so the movie and the cover show what the core checked.
double cropZoom(const RenderProject::Crop& crop);

// The core asset id of a clip id: the UUID itself when `id` is one; otherwise its
// first 16 UTF-8 bytes, zero-padded, marked as version 5 / RFC 4122 variant (no
// hashing, so ids that agree in their first 16 bytes collide). Never fails.
tessel::core::Uuid stableID(std::string_view id);

}  // namespace kestrel::SharedCoreBridge
