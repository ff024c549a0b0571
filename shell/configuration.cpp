#include "shell/configuration.h"

#include <cstdlib>

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include "platform/paths/paths.h"

namespace fs = std::filesystem;

namespace tessel::shell {
namespace {

fs::path homeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

Configuration buildConfiguration() {
  Configuration c;
  const fs::path home = homeDirectory();
  if (!home.empty() && home != "/") c.assetRoots.push_back(home);
  // Mounted volumes.
  for (const char* mounts : {"/media", "/run/media", "/mnt"}) c.assetRoots.emplace_back(mounts);
  // The user's private temporary folder, where the service keeps its working files.
  try {
    c.assetRoots.push_back(paths::temporaryDirectory());
  } catch (const std::exception&) {
    // No private temporary folder: nothing of ours can be there either.
  }
  // The application's own folders, which lie in hidden folders under the home.
  c.assetRoots.push_back(paths::cachesDirectory() / "com.orvane.tessel");
  c.assetRoots.push_back(paths::applicationSupportDirectory() / "Tessel" / "ImportedLivePhotos");
  c.webDataDirectory = paths::applicationSupportDirectory() / "Tessel" / "WebKit";
  c.webCacheDirectory = paths::cachesDirectory() / "Tessel" / "WebKit";
  return c;
}

std::string contentSecurityPolicy(const std::string& assetOrigin) {
  // The page's own origin may be fetched from, so the 3D props can load their models.
  return fmt::format(
      "default-src 'self'; connect-src 'self' https://api.github.com; img-src 'self' {0} data: blob:; "
      "media-src 'self' {0} blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:",
      assetOrigin);
}

}  // namespace tessel::shell
