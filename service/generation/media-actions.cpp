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

PreviewInfo preparePreviewAction(const PathEnvelope& envelope, RequestContext& context) {
  return VideoPreviewGenerator::prepare(envelope.path, std::nullopt, context.stopToken());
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
