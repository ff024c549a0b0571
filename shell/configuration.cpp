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
  // Tessel's own part of the user's private temporary folder, where the service keeps its
  // working files; the rest of that folder belongs to other programs (credentials among
  // them when it is the runtime folder).
  try {
    c.assetRoots.push_back(paths::temporaryDirectory() / "Tessel");
  } catch (const std::exception&) {
    // No private temporary folder: nothing of ours can be there either.
  }
  // The application's own folders, which lie in hidden folders under the home: preview
  // copies and imported Live Photos.
  c.assetRoots.push_back(paths::cachesDirectory() / "com.orvane.tessel");
  c.assetRoots.push_back(paths::applicationSupportDirectory() / "Tessel" / "ImportedLivePhotos");
  c.choiceRecordFile = paths::applicationSupportDirectory() / "Tessel" / "ChosenFiles.json";
  c.webDataDirectory = paths::applicationSupportDirectory() / "Tessel" / "WebKit";
  c.webCacheDirectory = paths::cachesDirectory() / "Tessel" / "WebKit";
  return c;
}

std::string contentSecurityPolicy(const std::string& assetOrigin) {
  // The page's own origin may be fetched from, so the 3D props can load their models; the
  // file server too, so the page can ask which version of a file it holds (a HEAD request).
  // The page has no frames, and no frame may load into it: the bridge to the native side
  // is reachable from every frame of the view.
  return fmt::format(
      "default-src 'self'; connect-src 'self' {0} https://api.github.com; img-src 'self' {0} data: blob:; "
      "media-src 'self' {0} blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; frame-src 'none'; "
      "child-src 'none'",
      assetOrigin);
}

}  // namespace tessel::shell
