/*
 * Hands a text to the desktop's clipboard through an external tool. copyToClipboard picks the tool
 * by the display variables that are set and by what findProgram locates on PATH, then runs it as a
 * child with the text as its input.
 */
#include "service/photos/clipboard.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/process/process.h"

namespace fs = std::filesystem;

namespace kestrel::photos {
namespace {

// Looks through PATH in order and returns the first match; an unset or empty PATH falls back to
// three standard folders. With ".:/usr/bin" only /usr/bin is searched.
std::optional<fs::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty() || folder[0] != '/') continue;  // a relative PATH entry is not trusted
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool set(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v;
}

}  // namespace

bool copyToClipboard(const std::string& text) {
  tessel::process::LaunchOptions options;
  // Wayland goes first, but a session without wl-copy still falls through to xclip when DISPLAY is
  // set too.
  if (set("WAYLAND_DISPLAY") && findProgram("wl-copy")) {
    options.executable = *findProgram("wl-copy");
    options.arguments = {"--type", "text/plain;charset=utf-8"};
  } else if (set("DISPLAY") && findProgram("xclip")) {
    options.executable = *findProgram("xclip");
    options.arguments = {"-selection", "clipboard", "-in"};
  } else {
    return false;
  }
  options.standardInput = text;
  try {
    auto tool = tessel::process::ChildProcess::start(options);
    const auto status = tool.wait({}, std::chrono::seconds(5));
    return status.succeeded();
  } catch (const tessel::process::LaunchError&) {
    return false;
  }
}

}  // namespace kestrel::photos
