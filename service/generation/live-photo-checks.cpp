/*
 * Forwards each check to the class that implements it, so callers need neither the bridge's header
 * nor the importer's.
 */
#include "service/generation/live-photo-checks.h"

#include "service/generation/live-photo-importer.h"
#include "service/generation/shared-core-bridge.h"

namespace kestrel {

void checkWithCoreRules(const RenderProject& project) { SharedCoreBridge::validate(project); }

// `clip.livePhoto` must hold a value: it is dereferenced here.
void checkLivePhotoClip(const RenderProject::Clip& clip, std::int64_t durationMs) {
  LivePhotoImporter::validate(*clip.livePhoto, clip.sourcePath, durationMs);
}

}  // namespace kestrel
