/*
 * Works out the user's folders from the environment, creates private ones and tests whether one
 * path lies inside another. The folder getters share one lookup that takes an absolute XDG
 * variable or falls back to a path under home. Only the temporary folder getter and
 * `createPrivateDirectories` touch the disk to create or narrow anything.
 */
#include "platform/paths/paths.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tessel::paths {
namespace {

fs::path homeDirectory() {
  // An empty HOME counts as unset, and the user database is asked next.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// An XDG variable counts only when it holds an absolute path, as the XDG rules say.
fs::path xdg(const char* name, const fs::path& fallbackUnderHome) {
  if (const char* v = std::getenv(name); v && *v == '/') return v;
  return homeDirectory() / fallbackUnderHome;
}

bool isPrivateDirectory(const fs::path& path) {
  // lstat does not follow a symbolic link, so a link fails the directory test even when its target
  // is private. The mode must be exactly 0700, with no special bits either.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 07777) == 0700;
}

}  // namespace

fs::path applicationSupportDirectory() { return xdg("XDG_DATA_HOME", ".local/share"); }

fs::path cachesDirectory() { return xdg("XDG_CACHE_HOME", ".cache"); }

fs::path logsDirectory() { return xdg("XDG_STATE_HOME", ".local/state") / "Tessel" / "logs"; }

fs::path temporaryDirectory() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (isPrivateDirectory(runtime)) return runtime;
  }
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp == '/') ? fs::path(tmp) : fs::path("/tmp");
  fs::path dir = base / ("tessel-" + std::to_string(getuid()));
  // An existing entry is no failure yet; the check that follows decides whether it may be used.
  // Only one level is made, so `base` must already exist.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir.string());
  }
  if (!isPrivateDirectory(dir)) {
    throw std::system_error(EACCES, std::generic_category(),
                            dir.string() + " is not a private folder of this user");
  }
  return dir;
}

void createPrivateDirectories(const fs::path& path) {
  fs::path partial;
  for (const fs::path& name : path) {
    partial /= name;
    // A trailing slash yields an empty last component, and the root needs no creating.
    if (name.empty() || name == partial.root_path()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "cannot create " + partial.string());
    }
  }
  struct stat st {};
  // Clears what mkdir may have left, so that a successful stat on a non-folder reports ENOTDIR
  // instead of a stale EEXIST.
  errno = 0;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::system_error(errno ? errno : ENOTDIR, std::generic_category(), path.string() + " is not a folder");
  }
  // Another user's folder is left alone. For 0755, the masked bits are 055, so it is narrowed.
  if (st.st_uid == getuid() && (st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make " + path.string() + " private");
  }
}

bool isInside(const fs::path& child, const fs::path& parent) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(child, ec), ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(fs::absolute(parent, ec), ec);
  if (ec) return false;
  // Compares whole components; reaching the parent's end means all of them matched.
  auto [pEnd, cIt] = std::mismatch(p.begin(), p.end(), c.begin(), c.end());
  if (pEnd != p.end()) return false;
  // Strictly inside: at least one more non-empty component than the parent.
  for (; cIt != c.end(); ++cIt) {
    if (!cIt->empty()) return true;
  }
  return false;
}

}  // namespace tessel::paths
