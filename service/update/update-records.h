// The result records of the update actions and of systemDiagnostics; absent optional
// fields are left out of the JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json.h"

namespace kestrel::update {

struct UpdateMetadataResponse {
  // Starts outside the range of HTTP codes, so a record nobody filled cannot pass for a server's
  // answer.
  long status = -1;
  std::string body;
  // Set from a numeric header such as "Retry-After: 120"; an HTTP date there leaves it empty.
  std::optional<std::int64_t> retryAfter;
  std::optional<std::int64_t> rateLimitReset;
  tessel::json::Json toJson() const;
};

struct PreparedUpdateResult {
  // The install wants this string back unchanged: the same path with a slash added is refused as
  // not matching the manifest.
  std::string stagedAppPath;
  std::string targetAppPath;
  std::optional<std::string> version, dmgUrl, sha256;
  std::optional<std::int64_t> size;
  std::optional<std::string> source, releaseNotes, htmlUrl, publishedAt;
  std::optional<bool> isCritical;
  tessel::json::Json toJson() const;
};

struct SystemDiagnosticsInfo {
  std::string osVersion;
  std::optional<std::string> osBuild, deviceModel, chipName, architecture;
  std::int64_t processorCount = 0;
  std::optional<std::int64_t> physicalMemoryBytes;
  std::string locale;
  std::optional<std::string> displayResolution;
  std::optional<double> displayScale;
  std::optional<std::string> photoDiagnostics;
  tessel::json::Json toJson() const;
};

}  // namespace kestrel::update
