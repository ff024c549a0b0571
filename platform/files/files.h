// Files as every Tessel program writes them: an owner for open descriptors, whole-file reads,
// atomic replacement, copies into new files that never replace anything, and the first free
// name of a numbered series ("Tessel-20260424-083000", "…-2", …).
//
// Files are opened close-on-exec, and a file created or replaced here is never reached
// through a symbolic link planted under its name. Failures throw std::system_error with the
// errno that caused them. No shared state: safe from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::files {

// Owns one open file descriptor and closes it once, however the scope is left.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the one held (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and says whether close succeeded (errno set when not): for a written file,
  // close is where a late write error shows.
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// The whole file, or nullopt when it is missing, unreadable, not a regular file, reached
// through a symbolic link, or larger than `maxBytes`.
std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes = 64u << 20);

// Replaces `path` with `bytes` so that a reader sees the old file or the new one, never a
// part: a new hidden file beside it with exactly `mode`, flushed to disk, then renamed over
// `path`. On failure `path` is left as it was and nothing new remains.
void replaceFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Copies `from` into a new file `to` (mode 0644, flushed to disk), never replacing anything
// already there: a taken name (a link included) throws with EEXIST. A stop of `stop` is seen
// between chunks: the copy ends, `to` is removed and the answer is false. When anything
// throws, a `to` made here is removed first.
bool copyToNewFile(const std::filesystem::path& from, const std::filesystem::path& to, std::stop_token stop = {});

// "<prefix>-yyyyMMdd-HHmmss" for `now` in the local time zone.
std::string timestampedName(std::string_view prefix, std::chrono::system_clock::time_point now);

// The first name of the series `base`, `base`-2, `base`-3… that `claim` could take in
// `folder`, returned once claimed. A name is passed over when anything (a link included)
// stands at `folder`/name+suffix for one of `suffixes`; otherwise `claim(name)` makes its
// files without replacing anything and says false when a name was taken meanwhile (having
// undone its part), and the series goes on. What `claim` throws leaves as it is.
std::string claimNumberedName(const std::filesystem::path& folder, const std::string& base,
                              const std::vector<std::string>& suffixes,
                              const std::function<bool(const std::string& name)>& claim);

}  // namespace tessel::files
