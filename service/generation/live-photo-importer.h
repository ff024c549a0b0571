// LivePhotoImporter: turns a set of photo and movie files into Live Photos.
//
// It sorts the paths into photos (heic, heif, jpg, jpeg) and movies (mov), reads the
// content identifier of each (the photo's Apple maker-note entry 17, the movie's QuickTime
// content-identifier item), pairs them by that identifier alone (file names play no part),
// inspects each paired movie and checks each pair with the core pair validator. The result
// is one ImportedLivePhoto per photo, in ascending order of the photo paths.
//
// Every failure is a ServiceError: "INVALID_LIVE_PHOTO" with the texts below, or the
// inspection's own error unchanged. Nothing is created, changed or removed; there is no
// partial result. Stateless; runs in the caller's thread, one file after another.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/runtime/envelopes.h"
#include "service/runtime/handler.h"
#include "service/runtime/media-records.h"

namespace kestrel {

struct LivePhotoImporter {
  // Messages name a file by its last path component, or by the name `shownNames` gives its
  // path (as given): a copy is named as the person knows its original.
  static std::vector<ImportedLivePhoto> pair(const std::vector<std::string>& paths,
                                             const std::map<std::string, std::string>& shownNames = {});
  // Checks one photo-and-movie pair with the core validator; its refusal becomes
  // INVALID_LIVE_PHOTO texts::pairCheckFailed with the validator's text, or with "无法读取
  // <movie>" when the movie does not read (named `shownVideoName` when given).
  static void validate(const LivePhotoSource& source, const std::string& videoPath, std::int64_t durationMs,
                       const std::string& shownVideoName = {});
  // For each photo identifier, the index of the one movie that carries it.
  // The content identifier a photo's Apple maker note holds, or nullopt when it holds none
  // or the photo cannot be read.
  static std::optional<std::string> photoIdentifier(const std::string& path);
  // The content identifier of a QuickTime movie, or "" when it has none or cannot be read.
  static std::string movieIdentifier(const std::string& path);
  static std::vector<std::size_t> matchedIndices(const std::vector<std::string>& photoIDs,
                                                 const std::vector<std::string>& videoIDs, bool allowUnmatchedVideos);
};

// The pairLivePhotos action.
std::vector<ImportedLivePhoto> pairLivePhotosAction(const LivePhotoPathsEnvelope& envelope, RequestContext& context);

}  // namespace kestrel
