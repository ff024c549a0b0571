#include "service/generation/live-photo-checks.h"

#include "core/model/core-error.h"
#include "core/model/live-photo-pair.h"
#include "service/generation/shared-core-bridge.h"
#include "service/runtime/service-error.h"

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
                       "Live Photo 配对校验失败：" + (core ? core->localizedDescription() : std::string(e.what())),
                       "请从“照片”导出未修改的原片，同时选择照片和 MOV；同名文件不一定是 Live Photo");
  }
}

}  // namespace kestrel
