// The updates folder ($XDG_CACHE_HOME/com.orvane.tessel/Updates, mode 0700) and the staged
// manifest "staged.json" that remembers a staged update across restarts.
//
// An update is staged while both "staged" (holding the bundle) and "staged.json" exist.
// The manifest is replaced atomically, so a reader sees the old or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "service/update/update-records.h"

namespace kestrel::update {

// The folder, created 0700 when missing. Throws std::system_error when it is not a folder
// of ours (a link, someone else's, or it cannot be made).
std::filesystem::path updatesDirectory();

// Removes "staged" and "staged.json"; each removal on its own, failures ignored.
void cleanupStaleStaging();

struct StagedUpdateManifest {
  std::string version;
  std::string stagedAppPath;
  std::string targetAppPath;
  std::optional<std::string> dmgUrl;
  std::optional<std::string> sha256;
  std::optional<std::int64_t> size;
  std::optional<std::string> source;
  std::optional<std::string> releaseNotes;
  std::optional<std::string> htmlUrl;
  std::optional<std::string> publishedAt;
  std::optional<bool> isCritical;
  std::string downloadedAt;  // ISO 8601, whole seconds, "Z" or a numeric offset

  // Strict: a missing required key, a wrong type, a size that is not a 64-bit integer or a
  // malformed date throws tessel::json::DecodeError. Unknown keys are ignored.
  static StagedUpdateManifest fromJson(const tessel::json::Json& value);
  // The fields of `preparedResult()` and "downloadedAt".
  tessel::json::Json toJson() const;
  // What the update actions answer about this staging.
  PreparedUpdateResult preparedResult() const;

  // The reader's extra checks before a staging is trusted: sha256 of 64 hex digits, size
  // above 0, an address, and the source "quillon" or "github".
  bool hasIntegrity() const;
};

// The current time as "YYYY-MM-DDTHH:MM:SSZ".
std::string iso8601Now();

// Reads "staged.json"; nullopt when it is missing, unreadable or does not decode.
std::optional<StagedUpdateManifest> readStagedManifest();

// Replaces "staged.json" atomically. Throws std::system_error.
void writeStagedManifest(const StagedUpdateManifest& manifest);

}  // namespace kestrel::update
