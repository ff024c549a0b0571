/*
 * Turns photo permission statuses into user-facing errors, checks the bundle's usage texts, writes
 * the reset log and builds the repair commands. The bundle paths all start from runningExecutable:
 * the plist lies one folder above the executable's own, the reset tool beside it. Nothing is kept
 * between calls except the constant list of repair targets.
 */
#include "service/photos/photo-authorization.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <pugixml.hpp>

#include "platform/paths/paths.h"
#include "service/photos/photo-library.h"
#include "service/photos/photo-wording.h"
#include "service/runtime/media-records.h"

namespace fs = std::filesystem;

namespace kestrel::photos {
namespace {

fs::path runningExecutable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

// Replaces ASCII control characters and the Unicode line and paragraph separators.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The unsigned value matters: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative, pass the test below 0x20 and be turned into blanks.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += ' ';
      // Skips the other two bytes of the separator, so the three-byte character becomes a single
      // blank.
      i += 2;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // 0x85 is matched only after 0xc2, because on its own it can be a later byte of some other
      // character.
      out += ' ';  // NEL
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// A limited grant is enough for reading, while error() below treats the same status as a failure.
// A number outside the known statuses is an error here too, never a pass.
std::optional<ServiceError> PhotoAuthorization::readError(int status) {
  switch (status) {
    case kNotDetermined:
      return ServiceError("PHOTO_READ_UNAVAILABLE", "未能完成照片读取授权", wording::kReadUnavailableRecovery);
    case kRestricted:
      return ServiceError("PHOTO_READ_RESTRICTED", "照片读取受到系统限制", "请检查屏幕使用时间或设备管理策略；也可以使用文件配对导入");
    case kDenied:
      return ServiceError("PHOTO_READ_DENIED", "没有照片读取权限", wording::kReadDeniedRecovery);
    case kAuthorized:
    case kLimited:
      return std::nullopt;
    default:
      return ServiceError("PHOTO_READ_UNAVAILABLE", "无法确认照片读取权限", "请重新启动 Tessel 后重试，或使用文件配对导入");
  }
}

// Only kAuthorized lets a save go on; kLimited shares the answer of kNotDetermined.
std::optional<ServiceError> PhotoAuthorization::error(int status) {
  switch (status) {
    case kNotDetermined:
    case kLimited:
      return ServiceError("PHOTO_PERMISSION_UNAVAILABLE", "未能完成照片写入授权",
                          wording::kAddUnavailableRecovery);
    case kRestricted:
      return ServiceError("PHOTO_PERMISSION_RESTRICTED", "照片访问受到系统限制", "请检查屏幕使用时间或设备管理策略，也可以改为导出到文件夹。");
    case kDenied:
      return ServiceError("PHOTO_PERMISSION_DENIED", "没有照片写入权限", wording::kAddDeniedRecovery);
    case kAuthorized:
      return std::nullopt;
    default:
      return ServiceError("PHOTO_PERMISSION_UNAVAILABLE", "无法确认照片写入权限", "请重新启动 Tessel 后重试，或改为导出到文件夹。");
  }
}

ServiceError PhotoAuthorization::configurationError() {
  return {"PHOTO_PERMISSION_CONFIGURATION_ERROR", "此版本的照片权限配置异常", wording::kConfigurationErrorRecovery};
}

void PhotoAuthorization::validateSigningConfiguration() {
  // Two steps up from the executable: for <bundle>/<folder>/<program> this is <bundle>/Info.plist.
  const fs::path plist = runningExecutable().parent_path().parent_path() / "Info.plist";
  pugi::xml_document doc;
  if (!doc.load_file(plist.c_str(), pugi::parse_default, pugi::encoding_utf8)) throw configurationError();
  const pugi::xml_node dict = doc.child("plist").child("dict");
  auto declares = [&](const char* key) {
    // A plist dict is a flat run of key elements, each followed by its value, so the value is the
    // key's next sibling. The first key of that name decides: a value that is not a string, or is
    // empty, counts as undeclared.
    for (pugi::xml_node k = dict.child("key"); k; k = k.next_sibling("key")) {
      if (std::string_view(k.child_value()) != key) continue;
      const pugi::xml_node value = k.next_sibling();
      return std::string_view(value.name()) == "string" && *value.child_value() != '\0';
    }
    return false;
  };
  if (!declares("NSPhotoLibraryUsageDescription") || !declares("NSPhotoLibraryAddUsageDescription")) {
    throw configurationError();
  }
}

fs::path PhotoAuthorization::resetLogPath() { return tessel::paths::logsDirectory() / "photo-reset.log"; }

void PhotoAuthorization::appendDiagnosticsLog(std::string_view text) {
  try {
    const std::string line = "[" + SavedAssetResult::timestamp(std::chrono::system_clock::now()) + "] [" +
                             std::to_string(::getuid()) + "] " + oneLine(text) + "\n";
    const fs::path path = resetLogPath();
    std::error_code ec;
    // The error is ignored because a missing folder makes the open below fail, and the line is
    // then dropped.
    fs::create_directories(path.parent_path(), ec);
    // O_APPEND puts each write at the current end of the file, so processes logging at the same
    // time don't overwrite each other. A symbolic link in the log's place makes the open fail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
  } catch (...) {
  }
}

// The order matters, as repairCommandLines prints its lines in it: both services of the helper
// first, then both of the main app.
const std::vector<std::pair<std::string, std::string>>& PhotoAuthorization::repairTargets() {
  static const std::vector<std::pair<std::string, std::string>> targets = {
      {kServiceAdd, kHelperAppId}, {kServiceRead, kHelperAppId}, {kServiceAdd, kMainAppId}, {kServiceRead, kMainAppId}};
  return targets;
}

fs::path PhotoAuthorization::resetToolPath() { return runningExecutable().parent_path() / "tessel-photo-permissions"; }

std::vector<std::string> PhotoAuthorization::repairCommandLines() {
  const std::string tool = shellQuoted(resetToolPath().string());
  std::vector<std::string> lines;
  for (const auto& [service, client] : repairTargets()) lines.push_back(tool + " reset " + service + " " + client);
  return lines;
}

std::string shellQuoted(const std::string& text) {
  // Empty text must be quoted as well, or the argument would vanish from the command line.
  bool plain = !text.empty();
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',' || c == ':' ||
          c == '@' || c == '%')) {
      plain = false;
    }
  }
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote can't be escaped inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace kestrel::photos
