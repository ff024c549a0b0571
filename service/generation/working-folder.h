// WorkingFolder: a render's own folder, <private temp>/Tessel/<project id>, held by that
// render for its whole life. The Photos worker client holds its per-launch answer folders
// ("photo-worker-<UUID>") the same way, so one rule tells every folder in use there from one
// left behind.
//
// A render or save claims its project id first: while one render or save of an id runs in
// this service, another with the same id is refused with INVALID_PROJECT, saying the project
// is being rendered, so two renders never share a folder or each other's cancellation. The folder
// itself carries a lock file ".owner" that its render holds locked (flock) until the folder
// is gone, so another service instance can tell a folder in use (refused the same way) from
// one left by a service that died (SIGKILL, power loss); those
// are removed when a service starts (removeStaleWorkingFolders) or when the same id is
// claimed again. A folder with no lock file counts as stale only when it is more than a
// minute old and holds nothing but what renders make.
#pragma once

#include <filesystem>
#include <string>

namespace kestrel::LivePhotoPipeline {

// The claim of a project id inside this service; released with the object.
class ProjectClaim {
 public:
  // Throws INVALID_PROJECT (the project is being rendered) when a render or save of
  // `projectId` is already running here.
  explicit ProjectClaim(std::string projectId);
  ~ProjectClaim();
  ProjectClaim(const ProjectClaim&) = delete;
  ProjectClaim& operator=(const ProjectClaim&) = delete;

 private:
  std::string projectId_;
};

class WorkingFolder {
 public:
  // Makes the project's folder and locks it; a stale folder of the same name is removed
  // first. Throws INVALID_PROJECT (the project is being rendered) when another running
  // service holds it.
  explicit WorkingFolder(const std::string& projectId);
  // Removes the folder with everything in it, then drops the lock.
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

// Removes the working folders whose services have ended; never one a running service
// holds. Failures are ignored.
void removeStaleWorkingFolders() noexcept;

}  // namespace kestrel::LivePhotoPipeline
