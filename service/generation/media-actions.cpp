#include "service/generation/media-actions.h"

#include "service/generation/file-manager.h"
#include "service/generation/media-probe.h"
#include "service/generation/media-library-scanner.h"
#include "service/generation/video-preview-generator.h"

namespace kestrel {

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
  revealInFileManager(envelope.path);
  return {};
}

}  // namespace kestrel
