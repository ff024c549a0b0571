#include "service/update/update-records.h"

namespace kestrel::update {
using tessel::json::Json;
namespace {

template <class T>
void put(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = *value;
}

}  // namespace

Json UpdateMetadataResponse::toJson() const {
  Json j{{"status", status}, {"body", body}};
  put(j, "retryAfter", retryAfter);
  put(j, "rateLimitReset", rateLimitReset);
  return j;
}

Json PreparedUpdateResult::toJson() const {
  Json j{{"stagedAppPath", stagedAppPath}, {"targetAppPath", targetAppPath}};
  put(j, "version", version);
  put(j, "dmgUrl", dmgUrl);
  put(j, "sha256", sha256);
  put(j, "size", size);
  put(j, "source", source);
  put(j, "releaseNotes", releaseNotes);
  put(j, "htmlUrl", htmlUrl);
  put(j, "publishedAt", publishedAt);
  put(j, "isCritical", isCritical);
  return j;
}

Json SystemDiagnosticsInfo::toJson() const {
  Json j{{"osVersion", osVersion}, {"processorCount", processorCount}, {"locale", locale}};
  put(j, "osBuild", osBuild);
  put(j, "deviceModel", deviceModel);
  put(j, "chipName", chipName);
  put(j, "architecture", architecture);
  put(j, "physicalMemoryBytes", physicalMemoryBytes);
  put(j, "displayResolution", displayResolution);
  put(j, "displayScale", displayScale);
  put(j, "photoDiagnostics", photoDiagnostics);
  return j;
}

}  // namespace kestrel::update
