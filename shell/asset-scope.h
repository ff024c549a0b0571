// Which local files the page may load through the loopback file server.
//
// A scope is a list of root folders. A file is in scope when its real path (every
// symbolic link resolved) lies inside one of the roots, no folder or file name below that
// root starts with "." (hidden files stay private unless a root names them itself, as the
// application's own cache folders do), and its name ends in one of the movie, picture or
// model types the page shows (`isShownType`), so documents, keys and the like are never
// served. Roots are resolved on every check, so a root created after start-up (a cache
// folder, a mounted volume) counts at once. Besides the roots, the scope holds what the
// person chose through the shell's dialogs and drops (ChoiceRecord), with the same type rule.
// Thread-safe: the choice record guards itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/choice-record.h"

namespace tessel::shell {

// True when the file name ends in .mov, .mp4, .m4v, .jpg, .jpeg, .heic, .heif, .png,
// .webp or .usdz, in any letter case.
bool isShownType(std::string_view fileName);

class AssetScope {
 public:
  explicit AssetScope(std::vector<std::filesystem::path> roots, std::shared_ptr<const ChoiceRecord> choices = nullptr);

  // The real path of `requested` when it exists and lies in scope; nullopt otherwise.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

  // True when `realPath` (already resolved) lies in scope.
  bool contains(const std::filesystem::path& realPath) const;

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
  std::shared_ptr<const ChoiceRecord> choices_;
};

}  // namespace tessel::shell
