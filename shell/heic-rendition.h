// JPEG renditions of HEIC/HEIF pictures for the page.
//
// Neither the web view nor Chromium shows HEIC in an <img>, so the file server answers a
// request for one with a JPEG made here: decoded through platform/image, turned upright,
// shrunk to at most kMaxSide on its long side, and kept in a cache folder under a name made
// from the file's path, size and modification time (a changed file gets a new rendition).
// The original stays where it is and is what the export reads. Safe from any thread; one
// rendition is made at a time.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include <sys/stat.h>

namespace tessel::shell {

class HeicRenditions {
 public:
  static constexpr int kMaxSide = 2048;

  explicit HeicRenditions(std::filesystem::path cacheDirectory);

  // Whether a request for this path is answered with a rendition (.heic or .heif, any case).
  static bool wants(const std::filesystem::path& path);

  // The rendition's path for an open, already checked source file (`fd` and its `st`), made
  // now when the cache has none; nothing when the picture cannot be decoded or written.
  std::optional<std::filesystem::path> jpegFor(int fd, const struct stat& st, const std::filesystem::path& path);

 private:
  std::filesystem::path directory_;
  std::mutex mutex_;
};

}  // namespace tessel::shell
