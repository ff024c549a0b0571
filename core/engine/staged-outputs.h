// An output folder whose results appear whole or not at all.
//
// `OutputFolder` makes the folder (and any missing parents) and, unless kept, removes on the
// way out the folders it made, once they are empty again: a failed render leaves no folder it
// created, and never one holding someone else's files.
//
// `WorkingFile` is a render's hidden file beside a final name, held under an exclusive flock
// for as long as the render lives. A render killed outright (SIGKILL, power loss) cannot
// remove its working files, so the next render in the folder does
// (`removeStaleWorkingFiles`): the lock tells a live render's files from a dead one's.
//
// `StagedOutputs` reserves a working file for each final name. The render writes and checks
// those; `commit` renames them onto their final names, all or none: when one rename fails
// the ones before it are undone, so the folder holds either the earlier files or the new
// ones, never a mix. Until then an earlier run's files of the same names stay as they were,
// and on the way out without a commit the working files are removed.
#pragma once

#include <filesystem>
#include <vector>

namespace tessel::core::TesselMediaEngine {

class OutputFolder {
 public:
  explicit OutputFolder(const std::filesystem::path& folder);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  void keep() { created_.clear(); }

 private:
  void removeCreated();
  std::vector<std::filesystem::path> created_;  // deepest first
};

// A new empty file named ".<stem>-<UUID><extension>" beside `finalPath` (the UUID in upper
// case), created with O_EXCL and locked until the object goes; removed then unless it was
// renamed away. `finalPath`'s name must be one of the engine's working names (see
// staged-outputs.cpp), or a later render's sweep would not know it.
class WorkingFile {
 public:
  explicit WorkingFile(const std::filesystem::path& finalPath);
  ~WorkingFile();
  WorkingFile(WorkingFile&& other) noexcept;
  WorkingFile& operator=(WorkingFile&&) = delete;
  WorkingFile(const WorkingFile&) = delete;
  WorkingFile& operator=(const WorkingFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The file now lives under another name: only the lock is dropped on the way out.
  void renamed() { path_.clear(); }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

// Removes from `folder` the working files of renders that are no longer running: regular
// files whose names are exactly a working file's and that no one holds locked. Nothing else
// is touched; failures are ignored.
void removeStaleWorkingFiles(const std::filesystem::path& folder) noexcept;

class StagedOutputs {
 public:
  StagedOutputs() = default;
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;

  // The temporary to write in place of `finalPath`.
  std::filesystem::path stage(const std::filesystem::path& finalPath);
  // Every temporary onto its final name, in the order staged; all or none. Throws the
  // failed rename's error after putting back what the earlier renames replaced.
  void commit();

 private:
  struct Staged {
    WorkingFile file;
    std::filesystem::path finalPath;
  };
  std::vector<Staged> files_;
};

}  // namespace tessel::core::TesselMediaEngine
