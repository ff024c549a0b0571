/*
 * Turns three result records into JSON objects. Each toJson first builds the object from the plain
 * fields, which appear even when they still hold their defaults, then passes the optional ones to
 * putOptional one at a time, so an unset value leaves no key behind. The key strings are the
 * contract with whoever reads the JSON, so renaming a C++ field must not change them.
 */
#include "service/update/update-records.h"

namespace kestrel::update {
using tessel::json::Json;
using tessel::json::putOptional;

Json UpdateMetadataResponse::toJson() const {
  // A default record gives status -1 and an empty body, with no other keys.
  Json j{{"status", status}, {"body", body}};
  putOptional(j, "retryAfter", retryAfter);
  putOptional(j, "rateLimitReset", rateLimitReset);
  return j;
}

Json PreparedUpdateResult::toJson() const {
  Json j{{"stagedAppPath", stagedAppPath}, {"targetAppPath", targetAppPath}};
  putOptional(j, "version", version);
  putOptional(j, "dmgUrl", dmgUrl);
  putOptional(j, "sha256", sha256);
  putOptional(j, "size", size);
  putOptional(j, "source", source);
  putOptional(j, "releaseNotes", releaseNotes);
  putOptional(j, "htmlUrl", htmlUrl);
  putOptional(j, "publishedAt", publishedAt);
  putOptional(j, "isCritical", isCritical);
  return j;
}

Json SystemDiagnosticsInfo::toJson() const {
  Json j{{"osVersion", osVersion}, {"processorCount", processorCount}, {"locale", locale}};
  putOptional(j, "osBuild", osBuild);
  putOptional(j, "deviceModel", deviceModel);
  putOptional(j, "chipName", chipName);
  putOptional(j, "architecture", architecture);
  putOptional(j, "physicalMemoryBytes", physicalMemoryBytes);
  putOptional(j, "displayResolution", displayResolution);
  putOptional(j, "displayScale", displayScale);
  putOptional(j, "photoDiagnostics", photoDiagnostics);
  return j;
}

}  // namespace kestrel::update
