// PhotoLibraryImporter: writes the originals of chosen library assets into an import folder
// and pairs them into ImportedLivePhoto records.
//
// Identifiers are deduplicated and sorted; asset n (0-based) is written as "n.<ext>" (its
// photo: "jpeg" or "heic" by content) and "n.mov". The folder is opened once without
// following links and every file is created inside it exclusively, so nothing lands outside
// it and nothing there is replaced. A resource whose file is missing or unreadable fails as a
// download failure does. The first error ends the export; the caller removes the folder.
// Runs in the worker, after read access was granted.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "service/runtime/media-records.h"

namespace kestrel::photos {

struct PhotoLibraryImporter {
  static std::vector<ImportedLivePhoto> exportAssets(const std::vector<std::string>& identifiers,
                                                     const std::filesystem::path& folder);
  // (photo index, video index) among an asset's resource types: exactly one 1 and one 9,
  // else PHOTO_LIVE_RESOURCES_MISSING.
  static std::pair<std::size_t, std::size_t> originalResourceIndices(const std::vector<int>& types);
};

}  // namespace kestrel::photos
