/*
 * Reads, replaces, copies and names files in folders where other processes may be working too.
 * Failed writes and copies throw std::system_error with the errno value, whereas the reader
 * answers nullopt. Both writers create their output exclusively and remove it again if a later
 * step fails. Numbered names are only looked up here; the caller's claim function decides who gets
 * one.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace tessel::files {
namespace {

// The generic category lets callers compare the code with errno values such as EEXIST.
[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A write may take fewer bytes than asked, so the rest is offered again. With a 64-byte file size
// limit, 4096 bytes go in as 64 and the next call fails with EFBIG. The path serves only the
// message.
void writeAll(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write " + path.string());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A hidden name beside `path` that no other writer picks: several processes may replace
// the same file at once.
fs::path temporaryBeside(const fs::path& path) {
  std::random_device random;
  const std::uint64_t token = (std::uint64_t{random()} << 32) | random();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(token));
  // The same folder means the same file system, which rename needs.
  return path.parent_path() / ("." + path.filename().string() + "." + hex + ".tmp");
}

}  // namespace

void FileDescriptor::reset(int fd) noexcept {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool FileDescriptor::close() noexcept {
  if (fd_ < 0) return true;
  // The number is given up before closing, even if that fails, so it is never closed twice after
  // the system has reused it.
  return ::close(std::exchange(fd_, -1)) == 0;
}

std::optional<std::string> readWholeFile(const fs::path& path, std::size_t maxBytes) {
  // Non-blocking, so a FIFO planted under the name cannot hold the reader.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  // Checks the opened file itself, not the name, which could point elsewhere by now.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked again because the file may grow after fstat. Exactly maxBytes is still accepted.
    if (text.size() > maxBytes) return std::nullopt;
  }
}

void replaceFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path temporary = temporaryBeside(path);
  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) fail(errno, "cannot write " + path.string());
  // Begins after the open, so a failed exclusive create never unlinks a file that someone else
  // made.
  try {
    writeAll(fd.get(), bytes.data(), bytes.size(), path);
    // The mode exactly as asked, whatever the umask took away.
    if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0 || !fd.close()) {
      fail(errno, "cannot write " + path.string());
    }
    // Runs only once the bytes are synced and closed. The rename swaps the name in one step:
    // readers find the old file or the new one whole, and a link under the name is itself
    // replaced.
    if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno, "cannot replace " + path.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// Returns false only for a stop; errors throw.
bool copyToNewFile(const fs::path& from, const fs::path& to, std::stop_token stop) {
  const FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) fail(errno, "cannot read " + from.string());
  // An existing name, even a dangling link, fails with EEXIST. This stays outside the try, whose
  // cleanup would delete the other file.
  FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) fail(errno, "cannot create " + to.string());
  try {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      // A stop is seen within one chunk.
      if (stop.stop_requested()) {
        out.reset();
        ::unlink(to.c_str());
        return false;
      }
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      // The stop check comes before this last empty read too, so a stop right after the final
      // chunk still discards the copy.
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        fail(errno, "cannot read " + from.string());
      }
      writeAll(out.get(), buffer.data(), static_cast<std::size_t>(n), to);
    }
    if (::fsync(out.get()) != 0 || !out.close()) fail(errno, "cannot write " + to.string());
  } catch (...) {
    out.reset();
    ::unlink(to.c_str());
    throw;
  }
  return true;
}

std::string timestampedName(std::string_view prefix, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "-%Y%m%d-%H%M%S", &local);
  // Whole seconds only: two calls within one second give the same name.
  return std::string(prefix) + text;
}

std::string claimNumberedName(const fs::path& folder, const std::string& base, const std::vector<std::string>& suffixes,
                              const std::function<bool(const std::string& name)>& claim) {
  const auto taken = [&](const std::string& name) {
    for (const std::string& suffix : suffixes) {
      struct stat st {};
      // lstat sees the link itself, so a dangling one counts as taken.
      if (::lstat((folder / (name + suffix)).c_str(), &st) == 0) return true;
    }
    return false;
  };
  // Tries base, base-2, base-3 and so on without limit; a claim that always refuses would never
  // let it return.
  for (long n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    // The claim is asked only when every suffix is free. False means the name was lost since the
    // look, and the next number is tried.
    if (!taken(name) && claim(name)) return name;
  }
}

}  // namespace tessel::files
