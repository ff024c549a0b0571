#include "service/generation/video-preview-generator.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "platform/av/frame-reader.h"
#include "platform/av/preview-export.h"
#include "platform/av/video-color.h"
#include "platform/paths/paths.h"
#include "service/generation/generation-texts.h"
#include "service/runtime/service-error.h"

namespace texts = kestrel::generation::texts;

namespace kestrel {

namespace fs = std::filesystem;

namespace {

std::string lastPathComponent(const std::string& path) {
  fs::path p(path);
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  const std::string name = p.filename().string();
  return name.empty() ? path : name;
}

// The path of a file URL made from `path`: absolute, without a trailing slash.
std::string urlPath(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = fs::current_path(ec) / p;
  }
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

ServiceError previewFailed() { return ServiceError("VIDEO_PREVIEW_FAILED", texts::kPreviewFailed, texts::kConvertToH264Recovery); }

// The shortest decimal text that reads back as the same double, never in exponent form
// (1700000000.0, not 1.7e+09), with a digit after the point.
std::string shortestDecimal(double value) {
  char text[400];  // the longest fixed form of a double is 309 digits and a sign
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  std::string s(text, result.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// One lock per cache file, so concurrent preparations of one source export once.
std::shared_ptr<std::mutex> lockFor(const fs::path& file) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[file.string()];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

// A copy being written: a hidden file beside its cache file, locked (flock) by this process
// for as long as it exists under that name, so a service that starts can tell the copies of
// services that died (kill -9, power cut) from those still being written (pids alone are
// reused), and remove only the former (removeLeftPartialCopies). Removed with the object
// unless kept; the lock goes with the object.
class PartialCopy {
 public:
  // A new empty file beside `target` that no one else can have made, locked before it has a
  // name: made unnamed and then linked in where the file system allows, so no start can find
  // it unlocked, and a crash before the link leaves nothing.
  explicit PartialCopy(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    const fs::path folder = target.parent_path();
    lock_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    const bool unnamed = lock_ >= 0;
    if (unnamed && ::flock(lock_, LOCK_EX) != 0) fail(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate =
          folder / fmt::format(".{}.{}-{}.partial.mp4", target.stem().string(), ::getpid(), counter.fetch_add(1));
      if (unnamed) {
        const std::string self = fmt::format("/proc/self/fd/{}", lock_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          path_ = candidate;
          return;
        }
      } else {
        // No unnamed files here: named first, locked at once.
        lock_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (lock_ >= 0) {
          path_ = candidate;
          if (::flock(lock_, LOCK_EX) != 0) fail(candidate);
          return;
        }
      }
      if (errno != EEXIST) fail(candidate);
    }
    fail(target, EEXIST);
  }
  ~PartialCopy() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (lock_ >= 0) ::close(lock_);
  }
  PartialCopy(const PartialCopy&) = delete;
  PartialCopy& operator=(const PartialCopy&) = delete;

  const fs::path& path() const { return path_; }
  // Moves the finished copy to `destination`; false (the copy still here) when it cannot.
  bool renameTo(const fs::path& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  [[noreturn]] void fail(const fs::path& where, int error = errno) {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (lock_ >= 0) ::close(lock_);
    throw fs::filesystem_error("create preview file", where, std::error_code(error, std::generic_category()));
  }

  fs::path path_;
  int lock_ = -1;
};

bool isPartialCopyName(const std::string& name) {
  static constexpr std::string_view kSuffix = ".partial.mp4";
  return name.size() > kSuffix.size() + 1 && name.front() == '.' && name.ends_with(kSuffix);
}

// Cache files found usable, by identity and modification time: a file that has not changed
// since is not decoded again for every request that asks for it.
struct FileStamp {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t modifiedNs;
  bool operator==(const FileStamp&) const = default;
};
std::mutex usableMutex;
std::map<std::string, FileStamp>& usableFiles() {
  static auto* files = new std::map<std::string, FileStamp>;
  return *files;
}
std::optional<FileStamp> stampOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
void rememberUsable(const fs::path& file) {
  const auto stamp = stampOf(file);
  std::lock_guard lock(usableMutex);
  if (stamp) usableFiles().insert_or_assign(file.string(), *stamp);
}

}  // namespace

bool VideoPreviewGenerator::playsAsStored(const tessel::av::Asset& asset, const tessel::av::Track& video) {
  const tessel::av::AffineTransform& t = video.preferredTransform;
  const bool upright = t.a > 0 && t.d > 0 && t.b == 0 && t.c == 0;
  return upright && !tessel::av::videoColorOf(asset, video).isHDR();
}

double VideoPreviewGenerator::maxPlayedBitsPerSecond(const std::string& codecName) {
  if (codecName == "h264") return kMaxPlayedH264BitsPerSecond;
  if (codecName == "hevc") return kMaxPlayedHevcBitsPerSecond;
  return std::min(kMaxPlayedH264BitsPerSecond, kMaxPlayedHevcBitsPerSecond);
}

bool VideoPreviewGenerator::playsInRealTime(const fs::path& file, const tessel::av::Asset& asset,
                                            const tessel::av::Track& video) {
  const double pixelRate = std::fabs(video.naturalSize.width * video.naturalSize.height) * video.nominalFrameRate;
  if (pixelRate > kMaxPlayedPixelsPerSecond) return false;
  const double seconds = asset.duration().isValid() ? asset.duration().seconds() : 0;
  std::error_code ec;
  const auto bytes = fs::file_size(file, ec);
  return ec || !(seconds > 0) || double(bytes) * 8 / seconds <= maxPlayedBitsPerSecond(video.codecName);
}

fs::path VideoPreviewGenerator::defaultCacheDirectory() {
  return tessel::paths::cachesDirectory() / "com.orvane.tessel" / "previews";
}

fs::path VideoPreviewGenerator::cachePath(const fs::path& source, const fs::path& directory) {
  const std::string standardized = fs::path(urlPath(source.string())).lexically_normal().string();
  struct stat st {};
  if (::stat(standardized.c_str(), &st) != 0)
    throw fs::filesystem_error("read preview source attributes", source, std::error_code(errno, std::generic_category()));
  const double modified = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
  std::string key = standardized;
  key += '\0';
  key += std::to_string(static_cast<long long>(st.st_size));
  key += '\0';
  key += shortestDecimal(modified);
  return directory / (sha256Hex(key) + ".mp4");
}

bool VideoPreviewGenerator::isUsablePreview(const fs::path& file) {
  try {
    if (::access(file.c_str(), R_OK) != 0) return false;
    const tessel::av::Asset asset = tessel::av::Asset::open(file);
    const tessel::av::Track* video = asset.firstTrack(tessel::av::MediaType::video);
    if (!video) return false;
    if (std::max(std::fabs(video->naturalSize.width), std::fabs(video->naturalSize.height)) > kMaxSide) return false;
    if (!playsAsStored(asset, *video)) return false;
    // Playable: its first picture decodes.
    tessel::av::FrameReader reader(asset, *video, {}, {.outputWidth = 16, .outputHeight = 16});
    tessel::av::VideoFrame frame;
    return reader.read(frame);
  } catch (...) {
    return false;
  }
}

namespace {

// Usable as a preview: known so from an earlier check of the unchanged file, else checked now.
bool checkedUsable(const fs::path& file) {
  const auto stamp = stampOf(file);
  if (!stamp) return false;
  {
    std::lock_guard lock(usableMutex);
    const auto it = usableFiles().find(file.string());
    if (it != usableFiles().end() && it->second == *stamp) return true;
  }
  if (!VideoPreviewGenerator::isUsablePreview(file)) return false;
  rememberUsable(file);
  return true;
}

}  // namespace

namespace {

// The clip a preview is asked for, with the failures that name it. A FIFO, folder or device
// reads as no file; a file that does not open as a movie has no picture to show. Either says
// more than the media layer's own failure.
struct PreviewSource {
  std::string name;
  std::string path;  // absolute

  explicit PreviewSource(const std::string& requested) : name(lastPathComponent(requested)), path(urlPath(requested)) {
    struct stat st {};
    // A NUL would cut the name short for the file system: another file than the one named.
    if (requested.empty() || path.find('\0') != std::string::npos || ::access(path.c_str(), R_OK) != 0 ||
        ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      throw unreadable();
  }

  ServiceError unreadable() const {
    return ServiceError("VIDEO_PREVIEW_READ_FAILED", texts::previewUnreadable(name), texts::kCheckFileRecovery);
  }
  static ServiceError noPicture() { return ServiceError("VIDEO_READ_FAILED", texts::kNoPicture, texts::kCheckVideoRecovery); }

  tessel::av::Asset open() const {
    try {
      return tessel::av::Asset::open(path);
    } catch (const tessel::av::MediaError& e) {
      using Kind = tessel::av::MediaError::Kind;
      if (e.kind() == Kind::unsupported || e.kind() == Kind::malformed) throw noPicture();
      if (e.kind() == Kind::notAFile || e.kind() == Kind::io) throw unreadable();
      throw;
    }
  }
};

}  // namespace

void VideoPreviewGenerator::removeLeftPartialCopies() noexcept {
  try {
    const fs::path folder = defaultCacheDirectory();
    struct stat st {};
    // Followed like the copies are when written: a cache folder linked to another disk holds
    // them there.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path file = it->path();
      if (!isPartialCopyName(file.filename().string())) continue;
      // Without waiting: a FIFO under such a name would hold the open (and the start).
      const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat opened {}, named {};
      // Not locked: its service has ended. Removed only while it is still the file we locked.
      if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
          ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(file.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
          named.st_ino == opened.st_ino) {
        ::unlink(file.c_str());
      }
      ::close(fd);
    }
  } catch (...) {
  }
}

std::variant<PreviewInfo, fs::path> VideoPreviewGenerator::lookUp(const std::string& path,
                                                                  const std::optional<fs::path>& cacheDirectory) {
  const PreviewSource source(path);
  fs::path cached;
  {
    const tessel::av::Asset asset = source.open();
    const tessel::av::Track* video = asset.firstTrack(tessel::av::MediaType::video);
    if (!video) throw PreviewSource::noPicture();
    const tessel::av::Size shown = tessel::av::displayedSize(video->naturalSize, video->preferredTransform);
    if (std::max(shown.width, shown.height) <= kMaxSide && playsAsStored(asset, *video) &&
        playsInRealTime(source.path, asset, *video))
      return PreviewInfo{source.path, false};

    const fs::path folder = cacheDirectory.value_or(defaultCacheDirectory());
    fs::create_directories(folder);
    cached = cachePath(source.path, folder);
  }
  if (checkedUsable(cached)) return PreviewInfo{cached.string(), true};
  return cached;
}

PreviewInfo VideoPreviewGenerator::prepare(const std::string& path, const std::optional<fs::path>& cacheDirectory,
                                           std::stop_token stop, const std::function<void()>& beforeFrame) {
  const auto found = lookUp(path, cacheDirectory);
  if (const auto* info = std::get_if<PreviewInfo>(&found)) return *info;
  const fs::path& cached = std::get<fs::path>(found);
  const PreviewSource source(path);

  // Two preparations of one source make one copy: the second finds the first one's.
  const auto lock = lockFor(cached);
  const std::lock_guard guard(*lock);
  if (checkedUsable(cached)) return {cached.string(), true};
  std::error_code ignored;
  fs::remove(cached, ignored);

  const tessel::av::Asset asset = source.open();
  PartialCopy partial(cached);
  try {
    tessel::av::exportPreview(asset, partial.path(), {.boxWidth = kCopyWidth, .boxHeight = kCopyHeight, .maxBitsPerSecond = kCopyMaxBitsPerSecond}, stop, beforeFrame);
  } catch (const tessel::av::MediaError& e) {
    if (e.kind() == tessel::av::MediaError::Kind::unsupported)
      throw ServiceError("VIDEO_PREVIEW_UNAVAILABLE", texts::previewUnavailable(source.name), texts::kConvertToH264Recovery);
    throw previewFailed();
  }
  if (!isUsablePreview(partial.path()) || !partial.renameTo(cached)) throw previewFailed();
  rememberUsable(cached);
  return {cached.string(), true};
}

}  // namespace kestrel
