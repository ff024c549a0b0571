#include "service/generation/media-actions.h"

#include <filesystem>

#include "service/generation/file-manager.h"
#include "service/generation/generation-texts.h"
#include "service/generation/media-probe.h"
#include "service/generation/media-library-scanner.h"
#include "service/generation/video-preview-generator.h"

namespace kestrel {

namespace texts = generation::texts;

VideoInfo inspectAction(const PathEnvelope& envelope, RequestContext&) {
  return MediaInspector::inspect(envelope.path, kInspectMinimumDurationMs);
}

Deferred<PreviewInfo> preparePreviewAction(const PathEnvelope& envelope, RequestContext& context) {
  auto found = VideoPreviewGenerator::lookUp(envelope.path);
  if (auto* ready = std::get_if<PreviewInfo>(&found)) return std::move(*ready);
  // A copy to make: background work, one at a time per cache file so a second request for
  // the clip finds the first one's copy instead of waiting for it on a slot of its own. It
  // pauses between frames while the person's render runs.
  return HeavyJob<PreviewInfo>{HeavyWorkPriority::background, context.stopToken(),
                               [path = envelope.path, stop = context.stopToken()] {
                                 return VideoPreviewGenerator::prepare(path, std::nullopt, stop,
                                                                       [&stop] { yieldToForegroundWork(stop); });
                               },
                               std::get<std::filesystem::path>(found).string()};
}

std::vector<std::string> scanFolderAction(const PathEnvelope& envelope, RequestContext&) {
  return MediaLibraryScanner::scan(envelope.path);
}

std::optional<double> fileCreationTimeAction(const PathEnvelope& envelope, RequestContext&) {
  return MediaInspector::creationTimeMilliseconds(envelope.path);
}

NullResult revealInFinderAction(const PathEnvelope& envelope, RequestContext&) {
  // A desktop without a file manager or any application for folders would otherwise leave
  // the person's click without an answer.
  if (!revealInFileManager(envelope.path)) {
    throw ServiceError("FILE_MANAGER_UNAVAILABLE", texts::kRevealFailed,
                       texts::revealFailedRecovery(std::filesystem::path(envelope.path).parent_path().string()));
  }
  return {};
}

}  // namespace kestrel
