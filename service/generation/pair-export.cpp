// The end of a render: the read-back check of the generated pair, and the copy of the pair
// into a folder the user chose.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <vector>

#include "platform/av/asset.h"
#include "service/generation/cover-image.h"
#include "service/generation/live-photo-pipeline.h"
#include "service/runtime/service-error.h"

namespace fs = std::filesystem;

namespace kestrel::LivePhotoPipeline {
namespace {

ServiceError validationFailed(const char* message) { return {"LIVE_VALIDATION_FAILED", message, "请重试"}; }
ServiceError folderUnavailable() { return {"EXPORT_FOLDER_UNAVAILABLE", "无法使用这个文件夹", "请选择一个可写入的文件夹"}; }
ServiceError folderFailed() { return {"EXPORT_FOLDER_FAILED", "无法保存到所选文件夹", "请检查文件夹权限和磁盘空间后重试"}; }

// "Tessel-yyyyMMdd-HHmmss" in the local time zone.
std::string baseName(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "Tessel-%Y%m%d-%H%M%S", &local);
  return text;
}

bool nameTaken(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Copies what is left of `in` to `out` in chunks, running `check` (which may throw) before each.
bool copyBytes(int in, int out, const std::function<void()>& check) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    if (check) check();
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

enum class Copy { done, nameTaken, failed };

// Copies `from` to a new file `to`; never replaces anything already there (including a link
// planted under that name): that is `nameTaken`. `check` runs between chunks and may throw
// (a cancel); `created` says whether `to` is ours to remove.
Copy copyNew(const fs::path& from, const fs::path& to, bool& created, const std::function<void()>& check) {
  created = false;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Copy::failed;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error == EEXIST ? Copy::nameTaken : Copy::failed;
  }
  created = true;
  bool copied = false;
  try {
    copied = copyBytes(in, out, check);
  } catch (...) {
    ::close(in);
    ::close(out);
    throw;
  }
  ::close(in);
  return ::close(out) == 0 && copied ? Copy::done : Copy::failed;
}

}  // namespace

void validatePair(const fs::path& photoURL, const fs::path& pairedVideoURL, const RequestContext& context,
                  const std::string& jobId) {
  context.checkCancelled(jobId);
  std::error_code ec;
  if (!fs::exists(photoURL, ec) || !coverImageReadable(photoURL)) throw validationFailed("无法读取生成的封面");
  if (!fs::exists(pairedVideoURL, ec)) throw validationFailed("无法读取生成的视频资源");
  const tessel::av::Asset asset = tessel::av::Asset::open(pairedVideoURL);
  if (asset.tracks(tessel::av::MediaType::video).empty()) throw validationFailed("生成的视频缺少视频轨道");
  const tessel::av::MediaTime duration = asset.duration();
  if (!duration.isValid() || duration.value <= 0) throw validationFailed("生成的视频时长异常");
}

namespace {

fs::path exportFolder(const std::string& directoryPath) {
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(directoryPath), ec);
  if (ec || directoryPath.empty()) throw folderUnavailable();
  folder = folder.lexically_normal();
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  if (!fs::is_directory(folder, ec)) throw folderUnavailable();
  return folder;
}

}  // namespace

void checkExportFolder(const std::string& directoryPath) {
  const fs::path folder = exportFolder(directoryPath);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) throw folderFailed();
}

ExportedPairResult copyPair(const fs::path& photoURL, const fs::path& videoURL, const std::string& directoryPath,
                            std::chrono::system_clock::time_point now, const std::function<void()>& check) {
  std::error_code ec;
  const fs::path folder = exportFolder(directoryPath);

  const std::string base = baseName(now);
  for (long n = 1;; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    const fs::path photo = folder / (name + ".jpg");
    const fs::path movie = folder / (name + ".mov");
    if (nameTaken(photo) || nameTaken(movie)) continue;
    bool photoCreated = false, movieCreated = false;
    // Only what this export created goes; a name someone else took meanwhile is theirs.
    auto takeBack = [&] {
      if (photoCreated) fs::remove(photo, ec);
      if (movieCreated) fs::remove(movie, ec);
    };
    Copy copied = Copy::failed;
    try {
      copied = copyNew(photoURL, photo, photoCreated, check);
      if (copied == Copy::done) copied = copyNew(videoURL, movie, movieCreated, check);
      // A cancel that came during the copy: the person was told nothing was saved.
      if (copied == Copy::done && check) check();
    } catch (...) {
      takeBack();
      throw;
    }
    if (copied == Copy::done) return {folder.string(), photo.string(), movie.string()};
    takeBack();
    // Another export took this name between the look and the copy: the next name, as if seen.
    if (copied == Copy::nameTaken) continue;
    throw folderFailed();
  }
}

}  // namespace kestrel::LivePhotoPipeline
