#include "core/engine/staged-outputs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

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

namespace {

// Every name the engine writes under a working file: the pair in both cover forms, the
// clock and the wallpaper's intermediate movie.
constexpr std::string_view kWorkingNames[] = {"paired.mov", "cover.jpg", "cover.heic", "clock.mov",
                                              "wallpaper-encoded.mov"};

fs::path hiddenName(const fs::path& finalPath) {
  return finalPath.parent_path() /
         ("." + finalPath.stem().string() + "-" + Uuid::random().text() + finalPath.extension().string());
}

// True when `name` is exactly ".<stem>-<UUID><extension>" of one of the working names.
bool isWorkingFileName(std::string_view name) {
  for (const std::string_view finalName : kWorkingNames) {
    const fs::path final(finalName);
    const std::string prefix = "." + final.stem().string() + "-", suffix = final.extension().string();
    if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
      continue;
    }
    const std::string_view id = name.substr(prefix.size(), 36);
    const std::optional<Uuid> uuid = Uuid::parse(id);
    if (uuid && uuid->text() == id) return true;
  }
  return false;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int lockFile(int fd, int operation) {
  int r;
  while ((r = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return r;
}

// A file that stood at a final name before the commit, kept under a hidden name until the
// commit is whole. Linked, so the final name never goes missing; moved where the file system
// has no hard links. Locked where it can be, so no sweep takes it meanwhile.
class KeptAside {
 public:
  KeptAside(fs::path path, int lock, bool moved) : path_(std::move(path)), lock_(lock), moved_(moved) {}
  ~KeptAside() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (lock_ >= 0) ::close(lock_);
  }
  KeptAside(KeptAside&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)), moved_(other.moved_) {}
  KeptAside& operator=(KeptAside&&) = delete;

  bool moved() const { return moved_; }
  // Back onto `finalPath`, replacing whatever the commit put there.
  void restore(const fs::path& finalPath) {
    if (::rename(path_.c_str(), finalPath.c_str()) == 0) path_.clear();
  }

 private:
  fs::path path_;
  int lock_ = -1;
  bool moved_ = false;
};

// Keeps aside what stands at `finalPath`; nothing when there is nothing or a folder (a
// rename onto a folder fails, so there is nothing to put back).
std::optional<KeptAside> keepAside(const fs::path& finalPath) {
  struct stat info {};
  if (::lstat(finalPath.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw fs::filesystem_error("keep aside", finalPath, std::error_code(errno, std::generic_category()));
  }
  if (S_ISDIR(info.st_mode)) return std::nullopt;
  int lock = -1;
  if (S_ISREG(info.st_mode)) {
    lock = ::open(finalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Held by someone else, it is just as safe from a sweep.
    if (lock >= 0 && lockFile(lock, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock);
      lock = -1;
    }
  }
  for (int attempt = 0;; ++attempt) {
    const fs::path aside = hiddenName(finalPath);
    if (::link(finalPath.c_str(), aside.c_str()) == 0) return KeptAside(aside, lock, false);
    const int linkError = errno;
    if (linkError == EEXIST && attempt < 15) continue;
    if (linkError != EPERM && linkError != ENOTSUP && linkError != EMLINK) {
      if (lock >= 0) ::close(lock);
      throw fs::filesystem_error("keep aside", finalPath, aside, std::error_code(linkError, std::generic_category()));
    }
    // No hard links here: moved onto a name of our own made exclusively.
    WorkingFile reserved(finalPath);
    if (::rename(finalPath.c_str(), reserved.path().c_str()) != 0) {
      const int moveError = errno;
      if (lock >= 0) ::close(lock);
      throw fs::filesystem_error("keep aside", finalPath, reserved.path(),
                                 std::error_code(moveError, std::generic_category()));
    }
    KeptAside kept(reserved.path(), lock, true);
    reserved.renamed();
    return kept;
  }
}

}  // namespace

WorkingFile::WorkingFile(const fs::path& finalPath) {
  for (int attempt = 0;; ++attempt) {
    const fs::path path = hiddenName(finalPath);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 15) continue;
      throw fs::filesystem_error("create", path, std::error_code(errno, std::generic_category()));
    }
    // A file system without locks (some network mounts) gets an unlocked file: no sweep
    // can lock it there either, so none takes it.
    if (lockFile(fd, LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL) {
      const int error = errno;
      ::unlink(path.c_str());
      ::close(fd);
      throw fs::filesystem_error("lock", path, std::error_code(error, std::generic_category()));
    }
    // Another render's sweep may have taken the file between its making and its locking.
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && sameFile(held, named)) {
      path_ = path;
      lock_ = fd;
      return;
    }
    ::close(fd);
    if (attempt == 15) throw fs::filesystem_error("create", path, std::make_error_code(std::errc::device_or_resource_busy));
  }
}

WorkingFile::~WorkingFile() {
  // Removed before the lock goes, so no sweep ever sees it unlocked.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (lock_ >= 0) ::close(lock_);
}

WorkingFile::WorkingFile(WorkingFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, -1)) {}

void removeStaleWorkingFiles(const fs::path& folder) noexcept {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    if (!isWorkingFileName(path.filename().string())) continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    // Only a file no live render holds, and only while it is still the one looked at.
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && lockFile(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && sameFile(held, named)) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

fs::path StagedOutputs::stage(const fs::path& finalPath) {
  files_.push_back(Staged{WorkingFile(finalPath), finalPath});
  return files_.back().file.path();
}

void StagedOutputs::commit() {
  std::vector<std::optional<KeptAside>> kept;
  kept.reserve(files_.size());
  std::size_t done = 0;
  try {
    for (; done < files_.size(); ++done) {
      Staged& staged = files_[done];
      kept.push_back(keepAside(staged.finalPath));
      fs::rename(staged.file.path(), staged.finalPath);
      staged.file.renamed();
    }
  } catch (...) {
    // Back to the earlier files: the failed one's if it was moved away, then every one
    // already replaced; a name that had no file loses the new one again.
    if (done < kept.size() && kept[done] && kept[done]->moved()) kept[done]->restore(files_[done].finalPath);
    for (std::size_t i = done; i-- > 0;) {
      if (kept[i]) {
        kept[i]->restore(files_[i].finalPath);
      } else {
        ::unlink(files_[i].finalPath.c_str());
      }
    }
    throw;
  }
  // The kept files go with `kept`; the locks on the published files go with `files_`.
  files_.clear();
}

}  // namespace tessel::core::TesselMediaEngine
