/*
 * Turns a HEIC source into a JPEG file on disk and gives back that file's path, reusing it while
 * the source's path, size and modification time stay the same. A request first passes the
 * extension check, then jpegFor looks for the finished file and otherwise decodes, shrinks,
 * encodes and writes it under a temporary name before renaming it into place. One mutex covers
 * both the lookup and the making. Any failure comes back as an empty result, on which the caller
 * can send the source.
 */
#include "shell/heic-rendition.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/image/image.h"
#include "platform/paths/paths.h"

namespace fs = std::filesystem;

namespace tessel::shell {

namespace {

// The 64-bit FNV-1a hash. Cache names outlive the process, so the hash must give the same value in
// every run, which std::hash does not promise.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// write may take fewer bytes than asked or be interrupted by a signal, so this goes on from where
// it stopped until all are written. The caller removes the file on false.
bool writeWhole(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HeicRenditions::HeicRenditions(fs::path cacheDirectory) : directory_(std::move(cacheDirectory)) {}

// Looks at the last extension only, never at the content: "IMG_0001.HEIC" is wanted, "x.heic.jpg"
// is not.
bool HeicRenditions::wants(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".heic" || ext == ".heif";
}

std::optional<fs::path> HeicRenditions::jpegFor(int fd, const struct stat& st, const fs::path& path) {
  // Path, size and modification time name the rendition: a file changed in place gets a
  // new one, and the old one is simply never asked for again.
  const std::string key = fmt::format("{}\n{}\n{}.{}", path.string(), static_cast<std::uint64_t>(st.st_size),
                                      static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec));
  const fs::path target = directory_ / fmt::format("{:016x}-{}.jpg", fnv1a(key), static_cast<std::uint64_t>(st.st_size));

  // Held through the decoding, so a second request for the same picture waits and then finds the
  // finished file.
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // The link itself is examined, not what it points to, so a symbolic link under this name does
  // not count as a cached rendition.
  if (fs::is_regular_file(fs::symlink_status(target, ec))) return target;

  try {
    // Decoded through the descriptor the server opened and checked, never the name again.
    const fs::path source = fmt::format("/proc/self/fd/{}", fd);
    image::Bitmap picture = image::fitWithin(image::decodeUpright(source, image::PixelFormat::rgb), kMaxSide);
    image::JpegOptions options;
    options.quality = 88;
    const auto bytes = image::encodeJpeg(picture, options);

    paths::createPrivateDirectories(directory_);
    const fs::path partial = directory_ / fmt::format(".{}.{}.partial", target.filename().string(), ::getpid());
    int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return std::nullopt;
    const bool written = writeWhole(out, bytes);
    // close can report a write error that write did not, so its result counts as well.
    const bool closed = ::close(out) == 0;
    if (!written || !closed) {
      fs::remove(partial, ec);
      return std::nullopt;
    }
    // Both names are in one directory, so the rename is atomic and the final name never shows a
    // half-written JPEG.
    fs::rename(partial, target, ec);
    if (ec) {
      fs::remove(partial, ec);
      return std::nullopt;
    }
    return target;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tessel::shell
