/*
 * Wraps flock on a lock file in an object that owns the descriptor, so the lock ends when the
 * object closes it.
 */
#include "service/photos/library-files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "service/generation/uuid.h"

namespace fs = std::filesystem;

namespace kestrel::photos {
namespace {

// Reads errno, so call it straight after the failing call, before anything can overwrite it.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

tessel::files::FileDescriptor openLockFile(const fs::path& lockFile) {
  tessel::files::FileDescriptor fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail("open lock");
  return fd;
}

}  // namespace

std::string randomUuid() { return makeUuidString(); }

FileLock::FileLock(const fs::path& lockFile, Mode mode) : fd_(openLockFile(lockFile)) {
  while (::flock(fd_.get(), mode == Mode::shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno != EINTR) fail("lock");
  }
}

std::optional<FileLock> FileLock::tryExclusive(const fs::path& lockFile) {
  FileLock lock;
  lock.fd_ = openLockFile(lockFile);
  while (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    fail("lock");
  }
  return lock;
}

// flock may drop the old lock before granting the new one, so another process can get in between;
// don't rely on state seen under the exclusive lock.
void FileLock::share() {
  while (::flock(fd_.get(), LOCK_SH) != 0) {
    if (errno != EINTR) fail("lock");
  }
}

}  // namespace kestrel::photos
