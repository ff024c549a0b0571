#include "service/generation/working-folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "platform/paths/paths.h"
#include "service/generation/generation-texts.h"
#include "service/generation/live-photo-pipeline.h"
#include "service/runtime/service-error.h"

namespace fs = std::filesystem;

namespace kestrel::LivePhotoPipeline {
namespace {

constexpr const char* kLockName = ".owner";
constexpr const char* kNewLockName = ".owner.new";
// A folder without a lock file younger than this may be one being made right now.
constexpr std::chrono::minutes kUnlockedFolderAge{1};

// A render of the project is running, in this service or in another one.
ServiceError alreadyRendering() {
  namespace texts = kestrel::generation::texts;
  return {"INVALID_PROJECT", texts::kProjectAlreadyRendering, texts::kProjectAlreadyRenderingRecovery};
}

std::mutex claimsMutex;
std::set<std::string>& claims() {
  static auto* set = new std::set<std::string>;  // lives as long as the request threads
  return *set;
}

fs::path tesselTemporary() { return tessel::paths::temporaryDirectory() / "Tessel"; }

// Removes a folder inside our temporary folder; anything else is left alone.
void removeInside(const fs::path& folder) noexcept {
  try {
    if (!tessel::paths::isInside(folder, tesselTemporary())) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
  } catch (...) {
  }
}

// Only what a render makes in its folder.
bool holdsOnlyRenderFiles(const fs::path& folder) {
  static const std::set<std::string> known = {"cover.jpg", "paired.mov", "compatibility", kNewLockName};
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!known.count(it->path().filename().string())) return false;
  }
  return !ec;
}

// When `folder` was left by a service that has ended, returns true with its lock taken
// (in `lock`, -1 when it had none); a folder in use, or not a plain folder, is false.
bool takeIfStale(const fs::path& folder, int& lock) {
  lock = -1;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Without waiting: a FIFO in the lock file's place would hold the open (and the service's
  // start) until someone writes to it.
  const int fd = ::open((folder / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    // Only a plain file can be a lock one of our renders made; anything else is not our folder.
    struct stat lockStat {};
    if (::fstat(fd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode)) {
      ::close(fd);
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      lock = fd;
      return true;
    }
    ::close(fd);
    return false;
  }
  if (errno != ENOENT) return false;
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
  return std::chrono::system_clock::now() - modified > kUnlockedFolderAge && holdsOnlyRenderFiles(folder);
}

void removeIfStale(const fs::path& folder) {
  int lock = -1;
  if (!takeIfStale(folder, lock)) return;
  removeInside(folder);
  if (lock >= 0) ::close(lock);
}

}  // namespace

ProjectClaim::ProjectClaim(std::string projectId) : projectId_(std::move(projectId)) {
  std::lock_guard lock(claimsMutex);
  if (!claims().insert(projectId_).second) throw alreadyRendering();
}

ProjectClaim::~ProjectClaim() {
  std::lock_guard lock(claimsMutex);
  claims().erase(projectId_);
}

WorkingFolder::WorkingFolder(const std::string& projectId) : path_(workingDirectory(projectId)) {
  for (int attempt = 0;; ++attempt) {
    if (::mkdir(path_.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 0) {
      throw fs::filesystem_error("create working folder", path_, std::error_code(errno, std::generic_category()));
    }
    int stale = -1;
    if (!takeIfStale(path_, stale)) throw alreadyRendering();
    removeInside(path_);
    if (stale >= 0) ::close(stale);
  }
  // The lock is taken under a name of its own and then renamed, so whoever finds ".owner"
  // finds it locked.
  const fs::path fresh = path_ / kNewLockName;
  lock_ = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0 || ::rename(fresh.c_str(), (path_ / kLockName).c_str()) != 0) {
    const int error = errno;
    if (lock_ >= 0) ::close(lock_);
    removeInside(path_);
    throw fs::filesystem_error("lock working folder", path_, std::error_code(error, std::generic_category()));
  }
}

WorkingFolder::~WorkingFolder() {
  removeInside(path_);
  ::close(lock_);
}

void removeStaleWorkingFolders() noexcept {
  try {
    const fs::path outer = tesselTemporary();
    std::error_code ec;
    if (fs::is_symlink(outer, ec) || !fs::is_directory(outer, ec)) return;
    for (auto it = fs::directory_iterator(outer, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      removeIfStale(it->path());
    }
  } catch (...) {
  }
}

}  // namespace kestrel::LivePhotoPipeline
