#include "service/generation/live-photo-checks.h"

#include "core/model/core-error.h"
#include "core/model/live-photo-pair.h"
#include "service/generation/generation-texts.h"
#include "service/generation/shared-core-bridge.h"
#include "service/runtime/service-error.h"

namespace texts = kestrel::generation::texts;

namespace kestrel {

void checkWithCoreRules(const RenderProject& project) { SharedCoreBridge::validate(project); }

void checkLivePhotoClip(const RenderProject::Clip& clip, std::int64_t durationMs) {
  const LivePhotoSource& still = *clip.livePhoto;
  const tessel::core::LivePhotoPair pair(still.photoPath, clip.sourcePath, still.contentIdentifier);
  try {
    tessel::core::TesselMediaEngine::validate(pair, durationMs, nullptr);
  } catch (const std::exception& e) {
    // The core's own errors carry the user's text; others (an unreadable movie) their own.
    const auto* core = dynamic_cast<const tessel::core::TesselCoreError*>(&e);
    throw ServiceError("INVALID_LIVE_PHOTO",
                       texts::pairCheckFailed(core ? core->localizedDescription() : std::string(e.what())),
                       texts::kPairRecovery);
  }
}

}  // namespace kestrel
