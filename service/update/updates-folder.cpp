/*
 * Keeps the record of a staged update on disk, so that it can be picked up after a restart.
 * Reading, writing and cleanup all get their folder from updatesDirectory(), which checks the
 * folder's type, owner and mode on each call. A manifest goes out through toJson() and comes back
 * through fromJson(), which checks form only; hasIntegrity() is a separate step that callers have
 * to ask for. Reading and cleanup swallow exceptions, while writing lets them reach the caller.
 */
#include "service/update/updates-folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <system_error>

#include "platform/files/files.h"
#include "platform/paths/paths.h"

namespace kestrel::update {
namespace fs = std::filesystem;
using tessel::json::DecodeError;
using tessel::json::Json;

fs::path updatesDirectory() {
  const fs::path folder = tessel::paths::cachesDirectory() / "com.orvane.tessel/Updates";
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // Made with a plain mkdir, apart from its parents, so that it has mode 0700 from the start.
  // EEXIST is let through because the checks below judge whatever is already there.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + folder.string());
  }
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw std::system_error(EPERM, std::generic_category(), "not our own folder: " + folder.string());
  }
  // Narrows a folder that was already there with a wider mode, for example 0755.
  if ((st.st_mode & 07777) != 0700) ::chmod(folder.c_str(), 0700);
  return folder;
}

void cleanupStaleStaging() {
  fs::path folder;
  try {
    folder = updatesDirectory();
  } catch (const std::exception&) {
    // Without a folder that passed the checks nothing is deleted, so remove_all never works below
    // a link or another user's folder.
    return;
  }
  std::error_code ec;
  fs::remove_all(folder / "staged", ec);
  fs::remove(folder / "staged.json", ec);
}

StagedUpdateManifest StagedUpdateManifest::fromJson(const Json& value) {
  namespace j = tessel::json;
  j::expectObject(value, "staged.json");
  StagedUpdateManifest m;
  m.version = j::required<std::string>(value, "version");
  m.stagedAppPath = j::required<std::string>(value, "stagedAppPath");
  m.targetAppPath = j::required<std::string>(value, "targetAppPath");
  m.dmgUrl = j::optional<std::string>(value, "dmgUrl");
  m.sha256 = j::optional<std::string>(value, "sha256");
  m.size = j::optional<std::int64_t>(value, "size");
  m.source = j::optional<std::string>(value, "source");
  m.releaseNotes = j::optional<std::string>(value, "releaseNotes");
  m.htmlUrl = j::optional<std::string>(value, "htmlUrl");
  m.publishedAt = j::optional<std::string>(value, "publishedAt");
  m.isCritical = j::optional<bool>(value, "isCritical");
  m.downloadedAt = j::required<std::string>(value, "downloadedAt");
  // Takes "2024-05-01T12:00:00Z", "+02:00" and "+0200", but no fractional seconds.
  static const std::regex date(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:?[0-9]{2})$)");
  if (!std::regex_match(m.downloadedAt, date)) {
    throw DecodeError(DecodeError::Kind::dataCorrupted, "downloadedAt: not an ISO 8601 date");
  }
  return m;
}

Json StagedUpdateManifest::toJson() const {
  Json j = preparedResult().toJson();
  j["downloadedAt"] = downloadedAt;
  return j;
}

PreparedUpdateResult StagedUpdateManifest::preparedResult() const {
  // Filled by position: the neighbouring strings would still compile if swapped.
  return {stagedAppPath, targetAppPath, version, dmgUrl, sha256, size, source, releaseNotes, htmlUrl, publishedAt,
          isCritical};
}

bool StagedUpdateManifest::hasIntegrity() const {
  static const std::regex hex("^[a-fA-F0-9]{64}$");
  // The optional fields that fromJson() lets be absent are required here; each is tested before it
  // is dereferenced.
  return sha256 && std::regex_match(*sha256, hex) && size && *size > 0 && dmgUrl &&
         source && (*source == "quillon" || *source == "github");
}

std::string iso8601Now() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  // Writes 20 characters, in the form fromJson() accepts.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::optional<StagedUpdateManifest> readStagedManifest() {
  try {
    const auto text = tessel::files::readWholeFile(updatesDirectory() / "staged.json", 16u << 20);
    if (!text) return std::nullopt;
    return StagedUpdateManifest::fromJson(tessel::json::parse(*text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void writeStagedManifest(const StagedUpdateManifest& manifest) {
  tessel::files::replaceFile(updatesDirectory() / "staged.json", manifest.toJson().dump(2, ' ', false) + "\n", 0600);
}

}  // namespace kestrel::update
