#include "shell/asset-scope.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace fs = std::filesystem;

namespace tessel::shell {
namespace {

std::optional<fs::path> realPath(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// True when `path` lies strictly below `root` and no name below the root is hidden.
bool below(const fs::path& path, const fs::path& root) {
  auto [rootEnd, it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (rootEnd != root.end() || it == path.end()) return false;
  for (; it != path.end(); ++it) {
    const std::string name = it->string();
    if (name.empty() || name.front() == '.') return false;
  }
  return true;
}

}  // namespace

AssetScope::AssetScope(std::vector<fs::path> roots) : roots_(std::move(roots)) {}

bool AssetScope::contains(const fs::path& real) const {
  if (!real.is_absolute()) return false;
  return std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& root) {
    auto resolvedRoot = realPath(root);
    return resolvedRoot && below(real, *resolvedRoot);
  });
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
  if (!requested.is_absolute()) return std::nullopt;
  auto real = realPath(requested);
  if (!real || !contains(*real)) return std::nullopt;
  return real;
}

}  // namespace tessel::shell
