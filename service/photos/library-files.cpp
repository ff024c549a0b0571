#include "service/photos/library-files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "service/generation/uuid.h"

namespace fs = std::filesystem;

namespace kestrel::photos {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string randomUuid() { return makeUuidString(); }

std::optional<std::string> readWholeFile(const fs::path& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

void replaceFile(const fs::path& path, const std::string& text, int mode) {
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + "." + randomUuid() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail("create " + temporary.filename().string());
  try {
    writeAll(fd, text.data(), text.size());
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0 || ::fsync(fd) != 0) fail("write");
    if (::close(fd) != 0) {
      ::unlink(temporary.c_str());
      fail("close");
    }
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), "rename");
  }
}

bool copyToNewFile(const fs::path& from, const fs::path& to, const std::function<bool()>& stopped) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("open source");
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    throw std::system_error(error, std::generic_category(), "create copy");
  }
  bool whole = true;
  try {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      // A stop is seen within one chunk, long before a grace period of half a second ends.
      if (stopped && stopped()) {
        whole = false;
        break;
      }
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("read source");
      }
      writeAll(out, buffer.data(), static_cast<std::size_t>(n));
    }
    if (whole && ::fsync(out) != 0) fail("sync copy");
  } catch (...) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    throw;
  }
  ::close(in);
  if (!whole) {
    ::close(out);
    ::unlink(to.c_str());
    return false;
  }
  if (::close(out) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    throw std::system_error(error, std::generic_category(), "close copy");
  }
  return true;
}

namespace {

int openLockFile(const fs::path& lockFile) {
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("open lock");
  return fd;
}

}  // namespace

FileLock::FileLock(const fs::path& lockFile, Mode mode) {
  fd_ = openLockFile(lockFile);
  while (::flock(fd_, mode == Mode::shared ? LOCK_SH : LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "lock");
  }
}

std::optional<FileLock> FileLock::tryExclusive(const fs::path& lockFile) {
  FileLock lock;
  lock.fd_ = openLockFile(lockFile);
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    fail("lock");
  }
  return lock;
}

void FileLock::share() {
  while (::flock(fd_, LOCK_SH) != 0) {
    if (errno != EINTR) fail("lock");
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace kestrel::photos
