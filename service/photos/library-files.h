// Small file helpers of the Photos bridge: an advisory lock and random names. Reading,
// replacing and copying files is platform/files'.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files/files.h"

namespace kestrel::photos {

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
  FileLock(FileLock&& other) noexcept = default;
  ~FileLock() = default;  // closing releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock& operator=(FileLock&&) = delete;

 private:
  FileLock() = default;
  tessel::files::FileDescriptor fd_;
};

// A random version 4 UUID, upper case.
std::string randomUuid();

}  // namespace kestrel::photos
