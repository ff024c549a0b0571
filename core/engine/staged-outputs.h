// An output folder whose results appear whole or not at all.
//
// `OutputFolder` makes the folder (and any missing parents) and, unless kept, removes on the
// way out the folders it made, once they are empty again: a failed render leaves no folder it
// created, and never one holding someone else's files.
//
// `StagedOutputs` reserves a hidden, uniquely named file beside each final name (created
// exclusively, so nothing else's file is ever written through). The render writes and checks
// those; `commit` renames them onto their final names. Until then an earlier run's files of
// the same names stay as they were, and on the way out without a commit the reserved files
// are removed.
#pragma once

#include <filesystem>
#include <utility>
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

// A new empty file named ".<stem>-<random><extension>" beside `finalPath`, created with
// O_EXCL; the caller removes it.
std::filesystem::path reserveHiddenFile(const std::filesystem::path& finalPath);

class StagedOutputs {
 public:
  StagedOutputs() = default;
  ~StagedOutputs();
  StagedOutputs(const StagedOutputs&) = delete;
  StagedOutputs& operator=(const StagedOutputs&) = delete;

  // The temporary to write in place of `finalPath`.
  std::filesystem::path stage(const std::filesystem::path& finalPath);
  // Every temporary onto its final name, in the order staged.
  void commit();

 private:
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files_;  // temporary, final
};

}  // namespace tessel::core::TesselMediaEngine
