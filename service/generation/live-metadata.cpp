/*
 * Hands the movie to the QuickTime writer as both source and destination, so the file is rewritten
 * in place, and turns a failure into one ServiceError with fixed texts.
 */
#include "service/generation/live-metadata.h"

#include <iostream>

#include "platform/quicktime/live-photo.h"
#include "service/generation/generation-texts.h"
#include "service/runtime/service-error.h"

namespace texts = kestrel::generation::texts;

namespace kestrel {

void addLivePhotoMetadata(const std::filesystem::path& movie, const std::string& contentIdentifier,
                          std::int64_t coverTimeMs) {
  try {
    tessel::quicktime::writeLivePhotoMetadata(movie, movie, contentIdentifier, coverTimeMs);
  } catch (const std::exception& e) {
    // The cause goes to the error log; the caller gets the fixed texts.
    std::cerr << "[VideoRenderer] " << e.what() << '\n' << std::flush;
    throw ServiceError("LIVE_METADATA_FAILED", texts::kLiveTimingWriteFailed, texts::kRetryRecovery);
  }
}

}  // namespace kestrel
