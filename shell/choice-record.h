// What the person chose through the shell's own dialogs and drops, kept across restarts.
//
// On Linux a disk can be mounted anywhere, so the scope roots alone leave out clips the
// person brought in from elsewhere. Each file chosen in the open dialog or dropped onto the
// window, and each folder chosen in the folder dialog, is recorded here by its real path as
// the choice passes through the shell's handler; the file server then serves those files,
// and the media inside those folders (no hidden names below them), as it serves the roots.
// Only the shell's native handlers call `grant`: nothing the page sends reaches it.
//
// The record also keeps, per dialog (named by its title), the folder last chosen there or
// that the files last chosen there lie in, so the dialog opens where the person left it.
//
// The record is one JSON file in the shell's data folder (0600, replaced atomically). A
// missing or damaged file reads as an empty record; a failed save keeps the choice for this
// run. Thread-safe: the file server asks from its serving threads while the main thread grants.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessel::shell {

class ChoiceRecord {
 public:
  // The most grants kept; the oldest go first (a re-chosen path counts as new).
  static constexpr std::size_t kMaxGrants = 4096;

  // Reads the record at `file` (nothing is created until the first change).
  explicit ChoiceRecord(std::filesystem::path file);

  // Records a chosen regular file or folder by its real path; anything else (a missing
  // path, a device, the root folder) is ignored. Saves the record when it changed.
  void grant(const std::filesystem::path& chosen);
  void grant(const std::vector<std::filesystem::path>& chosen);

  // True when `realPath` (already resolved) is a granted file or lies below a granted
  // folder with no hidden name on the way.
  bool allows(const std::filesystem::path& realPath) const;

  // The folder last remembered for the dialog called `purpose`, when it still exists.
  std::optional<std::filesystem::path> lastFolder(const std::string& purpose) const;
  void rememberFolder(const std::string& purpose, const std::filesystem::path& folder);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Grant {
    std::filesystem::path path;
    bool folder = false;
  };
  void load();
  void save() const;  // with mutex_ held

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
  std::map<std::string, std::filesystem::path> lastFolders_;
};

}  // namespace tessel::shell
