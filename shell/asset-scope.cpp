/*
 * Decides whether a requested path may be served, and under which real path. resolve turns the
 * request into its real path first and hands that to contains, which tests the name's type, then
 * the roots, then the person's choices. Judging the resolved path keeps a link from lending its
 * name or place to another file.
 */
#include "shell/asset-scope.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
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
  // Compares whole path components, not characters: /a/Mov is no root of /a/Movies/x.mov. A path
  // equal to the root is not below it.
  auto [rootEnd, it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  if (rootEnd != root.end() || it == path.end()) return false;
  for (; it != path.end(); ++it) {
    const std::string name = it->string();
    if (name.empty() || name.front() == '.') return false;
  }
  return true;
}

}  // namespace

bool isShownType(std::string_view fileName) {
  const std::size_t dot = fileName.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".mov" has no type.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(fileName.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kShown[] = {"mov", "mp4", "m4v", "jpg", "jpeg", "heic", "heif", "png", "webp", "usdz"};
  return std::find(std::begin(kShown), std::end(kShown), ext) != std::end(kShown);
}

AssetScope::AssetScope(std::vector<fs::path> roots, std::shared_ptr<const ChoiceRecord> choices)
    : roots_(std::move(roots)), choices_(std::move(choices)) {}

bool AssetScope::contains(const fs::path& real) const {
  if (!real.is_absolute() || !isShownType(real.filename().native())) return false;
  const bool inRoot = std::any_of(roots_.begin(), roots_.end(), [&](const fs::path& root) {
    // A root that does not exist resolves to nothing and is skipped.
    auto resolvedRoot = realPath(root);
    return resolvedRoot && below(real, *resolvedRoot);
  });
  return inRoot || (choices_ && choices_->allows(real));
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
  if (!requested.is_absolute()) return std::nullopt;
  auto real = realPath(requested);
  if (!real || !contains(*real)) return std::nullopt;
  return real;
}

}  // namespace tessel::shell
