/*
 * Decides whether a staged bundle may be installed and which installed folder it replaces. The
 * checks run from cheap to thorough, from plist text through executable and machine to signature,
 * and each throws on failure, so a later step may rely on the earlier ones. Finding the installed
 * bundle works on path names alone, walking up from an executable; the version lookup then reads
 * the plists along that walk.
 */
#include "service/update/bundle-validation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <pugixml.hpp>

#include "service/runtime/update-service-error.h"
#include "service/update/bundle-signature.h"
#include "service/update/update-config.h"
#include "service/update/update-texts.h"

namespace kestrel::update {
namespace fs = std::filesystem;

// Pairs each key with the node right after it, which works because parse_default drops comments
// and blank text. Values that are not strings, such as arrays or booleans, are left out, and a
// repeated key keeps its last string.
std::optional<std::map<std::string, std::string>> readInfoPlist(const fs::path& file) {
  pugi::xml_document doc;
  // No entity expansion beyond the XML built-ins, no external fetches: pugixml never does either.
  if (!doc.load_file(file.c_str(), pugi::parse_default)) return std::nullopt;
  pugi::xml_node dict = doc.child("plist").child("dict");
  if (!dict) return std::nullopt;
  std::map<std::string, std::string> values;
  for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
    pugi::xml_node value = key.next_sibling();
    if (value && std::string_view(value.name()) == "string") values[key.text().get()] = value.text().get();
  }
  return values;
}

std::optional<std::string> elfMachine(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char header[20] = {};
  ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != sizeof header || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') {
    return std::nullopt;
  }
  const bool little = header[5] == 1;
  // Byte 5 gives the byte order of the two-byte machine field at offset 18: 3e 00 in a
  // little-endian file is 0x3e | 0 << 8 = 62, and 00 3e in a big-endian one gives the same.
  const unsigned machine = little ? header[18] | header[19] << 8 : header[19] | header[18] << 8;
  return std::to_string(header[4] == 2 ? 64 : 32) + ":" + std::to_string(machine);
}

void validateStagedBundle(const fs::path& bundle, const std::string& expectedVersion) {
  const auto plist = readInfoPlist(bundle / "Contents/Info.plist");
  // Dereferences plist, so it may be called only after the test below. A missing key gives
  // nullptr, not an empty string.
  auto value = [&](const char* key) -> const std::string* {
    auto it = plist->find(key);
    return it == plist->end() ? nullptr : &it->second;
  };
  const char* kMismatch = "Bundle ID 或版本不匹配";
  if (!plist) throw UpdateServiceError::invalidStagedApp(kMismatch);
  const std::string* identifier = value("CFBundleIdentifier");
  const std::string* version = value("CFBundleShortVersionString");
  const std::string* executableName = value("CFBundleExecutable");
  if (!identifier || *identifier != kBundleIdentifier || !version || *version != expectedVersion || !executableName) {
    throw UpdateServiceError::invalidStagedApp(kMismatch);
  }
  const fs::path executable = bundle / "Contents/MacOS" / *executableName;
  struct stat st {};
  if (executableName->empty() || ::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(executable.c_str(), X_OK) != 0) {
    throw UpdateServiceError::invalidStagedApp("主可执行文件不存在");
  }
  const auto machine = elfMachine(executable);
  // Two unreadable files would compare equal as nullopt, hence the separate test of machine.
  if (!machine || machine != elfMachine("/proc/self/exe")) {
    throw UpdateServiceError::invalidStagedApp(texts::kWrongArchitecture);
  }
  const UpdateConfiguration config = updateConfiguration();
  const SignatureCheck check = verifyBundle(bundle, config.publicKeyHex);
  if (!check.verified) throw UpdateServiceError::signatureValidationFailed(check.error);
  // An empty configured key id is refused outright; otherwise a manifest naming an empty id would
  // match it.
  if (config.keyId.empty() || check.signerKeyId != config.keyId) {
    throw UpdateServiceError::signatureValidationFailed(texts::kWrongSignerStart + config.keyId + texts::kWrongSignerEnd);
  }
}

namespace {

fs::path runningExecutable(const fs::path& given) {
  if (!given.empty()) return given;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // An empty path has no enclosing bundle, so the callers end at the user's install path or at
  // nullopt.
  return ec ? fs::path() : self;
}

// The "*.app" folders around `executable`, innermost first, helpers left out.
std::vector<fs::path> enclosingBundles(const fs::path& executable) {
  std::vector<fs::path> found;
  fs::path path = executable.lexically_normal();
  // From /opt/Tessel.app/Contents/X Helper.app/Contents/MacOS/x the walk collects just
  // /opt/Tessel.app. It ends at the root or at an empty path, as neither has a relative part.
  while (path.has_relative_path()) {
    std::string name = path.filename().string();
    if (path.extension() == ".app" && name.find("Helper") == std::string::npos) found.push_back(path);
    path = path.parent_path();
  }
  return found;
}

}  // namespace

fs::path userInstallPath() {
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local/opt/Tessel.app";
}

fs::path locateTargetAppPath(const fs::path& executable) {
  auto bundles = enclosingBundles(runningExecutable(executable));
  if (!bundles.empty()) return bundles.back();
  return userInstallPath();
}

std::optional<std::string> currentRunningAppVersion(const fs::path& executable) {
  // A bundle without a readable plist or a version is passed over and the next one outwards is
  // tried.
  for (const fs::path& bundle : enclosingBundles(runningExecutable(executable))) {
    if (auto plist = readInfoPlist(bundle / "Contents/Info.plist")) {
      auto it = plist->find("CFBundleShortVersionString");
      if (it != plist->end()) return it->second;
    }
  }
  return std::nullopt;
}

}  // namespace kestrel::update
