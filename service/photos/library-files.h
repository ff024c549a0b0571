// Small file helpers of the Photos bridge: whole-file reads, atomic replacement, exclusive
// copies and an advisory lock. Every file is opened without following a final symbolic link.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kestrel::photos {

// The whole file, or nullopt when it is missing, unreadable, not a regular file or larger
// than `maxBytes`.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes = 64u << 20);

// Replaces `path` with `text` atomically (a new file beside it, then rename), with `mode`.
// Throws std::system_error.
void replaceFile(const std::filesystem::path& path, const std::string& text, int mode = 0600);

// Copies `from` into a new file `to` (mode 0644), never replacing anything there. `stopped`
// is asked between chunks; when it says true the copy ends, `to` is removed and the answer
// is false. Throws std::system_error; a partly written `to` is removed.
bool copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to,
                   const std::function<bool()>& stopped = {});

// An advisory lock on a lock file (created 0600 when missing), exclusive unless asked
// shared, held for the life of the object. Blocks until the lock is free. Throws
// std::system_error.
class FileLock {
 public:
  enum class Mode { exclusive, shared };
  explicit FileLock(const std::filesystem::path& lockFile, Mode mode = Mode::exclusive);
  // Takes the lock exclusively only when that is possible at once; nullopt otherwise.
  static std::optional<FileLock> tryExclusive(const std::filesystem::path& lockFile);
  // Turns a held exclusive lock into a shared one.
  void share();
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;

 private:
  FileLock() = default;
  int fd_ = -1;
};

// A random version 4 UUID, upper case.
std::string randomUuid();

}  // namespace kestrel::photos
