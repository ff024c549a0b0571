#include "service/photos/photo-worker-client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/paths/paths.h"
#include "platform/process/cancellation.h"
#include "platform/process/process.h"
#include "service/generation/working-folder.h"
#include "service/photos/library-files.h"
#include "service/photos/photo-authorization.h"
#include "service/photos/photo-wording.h"
#include "service/runtime/waiting.h"

namespace fs = std::filesystem;

namespace kestrel::photos {
namespace {

std::mutex limitsMutex;
WorkerLimits currentLimits;

ServiceError workerMissing() { return {"PHOTO_WORKER_MISSING", "照片授权服务不可用", "请重新安装 Tessel 后重试"}; }
ServiceError workerUnstartable() {
  return {"PHOTO_WORKER_FAILED", "无法启动照片导入服务", "请重新启动 Tessel 后重试，或使用文件配对导入"};
}
ServiceError workerExited() { return {"PHOTO_WORKER_FAILED", "照片导入服务意外退出", "请重试，或使用文件配对导入"}; }
ServiceError importTimeout() {
  return {"PHOTO_IMPORT_TIMEOUT", "照片导入等待超过 2 分钟", wording::kImportTimeoutRecovery};
}
ServiceError workerTimeout() {
  return {"PHOTO_WORKER_FAILED", "照片后台服务未能完成", "请重新启动 App 后重试，或改为导出到文件夹"};
}
ServiceError importWithoutResult() {
  return {"PHOTO_IMPORT_FAILED", "照片服务没有返回导入结果", "请重新尝试，或使用文件配对导入"};
}

fs::path selfExecutable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw workerMissing();
  return self;
}

// Makes a new private folder (0700, ours, not a link) inside `parent`.
void makePrivateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "mkdir");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw std::system_error(EPERM, std::generic_category(), "worker folder");
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod");
  }
}

// Makes the "Tessel" folder of the private temporary folder, where the per-launch folders go;
// refused when it is a link or not ours.
void checkWorkerParent() {
  const fs::path outer = tessel::paths::temporaryDirectory() / "Tessel";
  fs::create_directories(outer);
  struct stat st {};
  if (::lstat(outer.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    throw std::system_error(EPERM, std::generic_category(), "Tessel temporary folder");
  }
}

// Removes a folder tree when the launch ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  void keep() { path_.clear(); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

// How long a worker told to stop gets before it is killed. A save removes its copies first:
// it sees the stop within one chunk of its copy, or only once the sync of a whole movie it
// has just written returns (seconds for a large one on a slow disk), then unlinks what it
// wrote. Killed sooner, it would leave its hidden copies in Pictures/Tessel. Other workers
// hold nothing to undo.
constexpr std::chrono::milliseconds kSaveStopGrace{20000};

std::chrono::milliseconds stopGrace(const std::string& mode) {
  return mode == "photo-save" ? kSaveStopGrace : tessel::process::ChildProcess::kTerminateGrace;
}

std::optional<PhotoWorkerResponse> readResponse(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = tessel::files::readWholeFile(path, 64u << 20);
  if (!text) throw std::system_error(EIO, std::generic_category(), "read worker response");
  return PhotoWorkerResponse::fromJson(tessel::json::parse(*text));
}

// Every path an import answer names must lie inside its import folder.
void checkInside(const std::vector<ImportedLivePhoto>& imported, const fs::path& folder) {
  for (const ImportedLivePhoto& item : imported) {
    if (!tessel::paths::isInside(item.video.path, folder) || !tessel::paths::isInside(item.livePhoto.photoPath, folder)) {
      throw importWithoutResult();
    }
  }
}

}  // namespace

WorkerLimits workerLimits() {
  std::lock_guard lock(limitsMutex);
  return currentLimits;
}

void setWorkerLimits(WorkerLimits limits) {
  std::lock_guard lock(limitsMutex);
  currentLimits = limits;
}

fs::path PhotoLibraryWorkerClient::helperBundle() {
  const fs::path bundle = selfExecutable().parent_path().parent_path().parent_path();
  std::error_code ec;
  if (bundle.extension() != ".app" || !fs::exists(bundle, ec)) throw workerMissing();
  return bundle;
}

PhotoWorkerResponse PhotoLibraryWorkerClient::launch(const std::string& mode,
                                                     const std::vector<std::string>& resourcePaths,
                                                     std::stop_token stop, const WorkerLimits* given) {
  // The folder is held the way a render holds its own, so a service that starts later tells
  // it from one whose service died (and removes only those).
  checkWorkerParent();
  const LivePhotoPipeline::WorkingFolder folder("photo-worker-" + randomUuid());
  const fs::path responsePath = folder.path() / "response.json";

  tessel::process::LaunchOptions options;
  helperBundle();
  options.executable = selfExecutable();
  options.arguments = {mode, responsePath.string()};
  options.arguments.insert(options.arguments.end(), resourcePaths.begin(), resourcePaths.end());
  std::optional<tessel::process::ChildProcess> worker;
  try {
    worker.emplace(tessel::process::ChildProcess::start(options));
  } catch (const tessel::process::LaunchError&) {
    throw workerUnstartable();
  }
  if (mode == "photo-import") {
    PhotoAuthorization::appendDiagnosticsLog("photo-import: launched pid=" + std::to_string(worker->id()));
  }

  const WorkerLimits limits = given ? *given : workerLimits();
  const std::chrono::milliseconds grace = stopGrace(mode);
  // However the wait ends (a failed read included), a worker still running is stopped with
  // the time its mode needs, before its folder goes.
  const auto stopWorker = [&] {
    if (worker->running()) worker->terminate(grace);
  };
  struct StopOnExit {
    const decltype(stopWorker)& stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stopWorker};
  const WaitingScope waiting;  // the worker does the work; this request only looks for its answer
  for (int poll = 0; poll < limits.polls; ++poll) {
    if (stop.stop_requested()) {
      stopWorker();
      throw WorkerWaitCancelled();
    }
    if (auto response = readResponse(responsePath)) {
      // The worker ends right after its answer; wait briefly so the folder goes after it.
      worker->wait({}, std::chrono::seconds(2));
      return *response;
    }
    if (worker->poll()) {
      // It may have answered between the look above and its exit.
      if (auto response = readResponse(responsePath)) return *response;
      throw workerExited();
    }
    tessel::waitForStop(stop, limits.interval);  // a stop is answered at once
  }
  // Given up: stop the worker, then look once more, for an answer it completed meanwhile
  // (a save that committed must not be reported as failed and then made again).
  stopWorker();
  if (auto response = readResponse(responsePath)) return *response;
  throw mode == "photo-import" ? importTimeout() : workerTimeout();
}

std::vector<ImportedLivePhoto> PhotoLibraryWorkerClient::importLivePhotos(std::stop_token stop) {
  const fs::path root = tessel::paths::applicationSupportDirectory() / "Tessel" / "ImportedLivePhotos";
  fs::create_directories(root);
  const fs::path folder = root / randomUuid();
  makePrivateFolder(folder);
  RemoveOnExit removeFolder(folder);
  const PhotoWorkerResponse response = launch("photo-import", {folder.string()}, std::move(stop));
  if (response.error) throw *response.error;
  if (!response.imported) throw importWithoutResult();
  checkInside(*response.imported, folder);
  if (!response.imported->empty()) removeFolder.keep();
  return *response.imported;
}

void PhotoLibraryWorkerClient::requestAuthorization(std::stop_token stop) {
  const PhotoWorkerResponse response = launch("photo-authorize", {}, std::move(stop));
  if (response.error) throw *response.error;
  if (response.authorized.value_or(false)) return;
  throw ServiceError("PHOTO_PERMISSION_DENIED", "没有照片写入权限", wording::kSaveDeniedRecovery);
}

std::string PhotoLibraryWorkerClient::savePair(const fs::path& photo, const fs::path& video, std::stop_token stop) {
  const PhotoWorkerResponse response = launch("photo-save", {photo.string(), video.string()}, std::move(stop));
  if (response.error) throw *response.error;
  if (response.identifier) return *response.identifier;
  throw ServiceError("PHOTO_SAVE_FAILED", "“照片”没有返回保存结果", "请重试");
}

}  // namespace kestrel::photos
