// The checks a render borrows from the core library: the project rules (through the core
// validation bridge) and the Live Photo pair check of clips made from Live Photos.
#pragma once

#include <cstdint>

#include "service/runtime/render-project.h"

namespace kestrel {

// Throws the bridge's ServiceError when the project breaks the core library's rules.
void checkWithCoreRules(const RenderProject& project);

// Checks a Live Photo clip's photo and movie as one pair of `durationMs`; throws
// INVALID_LIVE_PHOTO texts::pairCheckFailed(reason) when they are not.
void checkLivePhotoClip(const RenderProject::Clip& clip, std::int64_t durationMs);

}  // namespace kestrel
