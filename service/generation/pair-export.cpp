// The end of a render: the read-back check of the generated pair, and the copy of the pair
// into a folder the user chose.
#include <unistd.h>

#include <functional>
#include <system_error>

#include "platform/av/asset.h"
#include "platform/files/files.h"
#include "service/generation/cover-image.h"
#include "service/generation/generation-texts.h"
#include "service/generation/live-photo-pipeline.h"
#include "service/runtime/service-error.h"

namespace fs = std::filesystem;
namespace texts = kestrel::generation::texts;

namespace kestrel::LivePhotoPipeline {
namespace {

ServiceError validationFailed(const char* message) { return {"LIVE_VALIDATION_FAILED", message, texts::kRetryRecovery}; }
ServiceError folderUnavailable() { return {"EXPORT_FOLDER_UNAVAILABLE", texts::kFolderUnusable, texts::kFolderUnusableRecovery}; }
ServiceError folderFailed() { return {"EXPORT_FOLDER_FAILED", texts::kFolderSaveFailed, texts::kFolderSaveFailedRecovery}; }

}  // namespace

void validatePair(const fs::path& photoURL, const fs::path& pairedVideoURL, std::stop_token stop) {
  checkCancelled(stop);
  std::error_code ec;
  if (!fs::exists(photoURL, ec) || !coverImageReadable(photoURL)) throw validationFailed(texts::kExportedCoverUnreadable);
  if (!fs::exists(pairedVideoURL, ec)) throw validationFailed(texts::kExportedMovieUnreadable);
  const tessel::av::Asset asset = tessel::av::Asset::open(pairedVideoURL);
  if (asset.tracks(tessel::av::MediaType::video).empty()) throw validationFailed(texts::kExportedMovieWithoutVideo);
  const tessel::av::MediaTime duration = asset.duration();
  if (!duration.isValid() || duration.value <= 0) throw validationFailed(texts::kExportedMovieDurationInvalid);
}

namespace {

fs::path exportFolder(const std::string& directoryPath) {
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(directoryPath), ec);
  if (ec || directoryPath.empty()) throw folderUnavailable();
  folder = folder.lexically_normal();
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  if (!fs::is_directory(folder, ec)) throw folderUnavailable();
  return folder;
}

}  // namespace

void checkExportFolder(const std::string& directoryPath) {
  const fs::path folder = exportFolder(directoryPath);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throw folderFailed();
}

ExportedPairResult copyPair(const fs::path& photoURL, const fs::path& videoURL, const std::string& directoryPath,
                            std::chrono::system_clock::time_point now, std::stop_token stop) {
  const fs::path folder = exportFolder(directoryPath);
  const auto copied = [&](const fs::path& from, const fs::path& to) {
    bool whole = false;
    try {
      whole = tessel::files::copyToNewFile(from, to, stop);
    } catch (const std::system_error& e) {
      // Another export took this name between the look and the copy: the next name, as if seen.
      if (e.code() == std::errc::file_exists) return false;
      throw folderFailed();
    }
    // A copy stopped between its chunks removed itself.
    if (!whole) throw ServiceError::taskCancelled();
    return true;
  };
  const std::string name = tessel::files::claimNumberedName(
      folder, tessel::files::timestampedName("Tessel", now), {".jpg", ".mov"}, [&](const std::string& n) {
        const fs::path photo = folder / (n + ".jpg");
        if (!copied(photoURL, photo)) return false;
        // Only what this export created goes; a name someone else took meanwhile is theirs.
        try {
          if (!copied(videoURL, folder / (n + ".mov"))) {
            ::unlink(photo.c_str());
            return false;
          }
        } catch (...) {
          ::unlink(photo.c_str());
          throw;
        }
        return true;
      });
  const fs::path photo = folder / (name + ".jpg");
  const fs::path movie = folder / (name + ".mov");
  // A cancel that came during the copy: the person was told nothing was saved.
  if (stop.stop_requested()) {
    ::unlink(photo.c_str());
    ::unlink(movie.c_str());
    throw ServiceError::taskCancelled();
  }
  return {folder.string(), photo.string(), movie.string()};
}

}  // namespace kestrel::LivePhotoPipeline
