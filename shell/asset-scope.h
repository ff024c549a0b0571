// Which local files the page may load through the loopback file server.
//
// A scope is a list of root folders. A file is in scope when its real path (every
// symbolic link resolved) lies inside one of the roots and no folder or file name below
// that root starts with "." (hidden files stay private unless a root names them itself,
// as the application's own cache folders do). Roots are resolved on every check, so a
// root created after start-up (a cache folder, a mounted volume) counts at once.
// Thread-safe: no shared state.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace tessel::shell {

class AssetScope {
 public:
  explicit AssetScope(std::vector<std::filesystem::path> roots);

  // The real path of `requested` when it exists and lies in scope; nullopt otherwise.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

  // True when `realPath` (already resolved) lies in scope.
  bool contains(const std::filesystem::path& realPath) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
};

}  // namespace tessel::shell
