#include "core/engine/staged-outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/model/uuid.h"

namespace fs = std::filesystem;

namespace tessel::core::TesselMediaEngine {

OutputFolder::OutputFolder(const fs::path& folder) {
  // Only folders known to be missing are listed: one that cannot be looked at is not ours.
  std::error_code ec;
  for (fs::path p = folder; !p.empty() && fs::symlink_status(p, ec).type() == fs::file_type::not_found;
       p = p.parent_path()) {
    created_.push_back(p);
    if (p == p.parent_path()) break;
  }
  try {
    fs::create_directories(folder);
  } catch (...) {
    removeCreated();
    throw;
  }
}

OutputFolder::~OutputFolder() { removeCreated(); }

void OutputFolder::removeCreated() {
  // Removing a folder fails harmlessly when anything is left in it.
  std::error_code ignored;
  for (const fs::path& p : created_) fs::remove(p, ignored);
  created_.clear();
}

fs::path reserveHiddenFile(const fs::path& finalPath) {
  for (int attempt = 0;; ++attempt) {
    const fs::path temporary = finalPath.parent_path() / ("." + finalPath.stem().string() + "-" +
                                                          Uuid::random().text() + finalPath.extension().string());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return temporary;
    }
    if (errno != EEXIST || attempt == 15) {
      throw fs::filesystem_error("create", temporary, std::error_code(errno, std::generic_category()));
    }
  }
}

StagedOutputs::~StagedOutputs() {
  std::error_code ignored;
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) fs::remove(it->first, ignored);
}

fs::path StagedOutputs::stage(const fs::path& finalPath) {
  files_.reserve(files_.size() + 1);  // the reserved file is always listed for removal
  files_.emplace_back(reserveHiddenFile(finalPath), finalPath);
  return files_.back().first;
}

void StagedOutputs::commit() {
  for (auto it = files_.begin(); it != files_.end(); it = files_.erase(it)) fs::rename(it->first, it->second);
}

}  // namespace tessel::core::TesselMediaEngine
