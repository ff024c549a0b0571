/*
 * Converts the service's media records to and from JSON. Each fromJson first checks that the value
 * is an object and then takes its fields by key, and the matching toJson writes the same keys, so
 * a key must be changed in both. ImportedLivePhoto builds on the conversions of the two records it
 * holds. Optional values are left out of the output when absent, not written as null.
 */
#include "service/runtime/media-records.h"

#include <ctime>

namespace kestrel {

namespace json = tessel::json;
using json::Json;

VideoInfo VideoInfo::fromJson(const Json& v) {
  json::expectObject(v, "VideoInfo");
  VideoInfo r;
  r.path = json::required<std::string>(v, "path");
  r.durationMs = json::required<std::int64_t>(v, "durationMs");
  r.width = json::required<std::int64_t>(v, "width");
  r.height = json::required<std::int64_t>(v, "height");
  r.codec = json::required<std::string>(v, "codec");
  r.createdAtMs = json::optional<double>(v, "createdAtMs");
  return r;
}

Json VideoInfo::toJson() const {
  Json out{{"path", path}, {"durationMs", durationMs}, {"width", width}, {"height", height}, {"codec", codec}};
  if (createdAtMs) out["createdAtMs"] = *createdAtMs;
  return out;
}

PreviewInfo PreviewInfo::fromJson(const Json& v) {
  json::expectObject(v, "PreviewInfo");
  // The braces fill members by position, so this order must follow the declaration.
  return {json::required<std::string>(v, "path"), json::required<bool>(v, "transcoded")};
}

Json PreviewInfo::toJson() const { return Json{{"path", path}, {"transcoded", transcoded}}; }

LivePhotoSource LivePhotoSource::fromJson(const Json& v) {
  json::expectObject(v, "LivePhotoSource");
  LivePhotoSource r;
  r.photoPath = json::required<std::string>(v, "photoPath");
  r.contentIdentifier = json::required<std::string>(v, "contentIdentifier");
  r.width = json::required<std::int64_t>(v, "width");
  r.height = json::required<std::int64_t>(v, "height");
  r.motionWidth = json::required<std::int64_t>(v, "motionWidth");
  r.motionHeight = json::required<std::int64_t>(v, "motionHeight");
  return r;
}

Json LivePhotoSource::toJson() const {
  return Json{{"photoPath", photoPath}, {"contentIdentifier", contentIdentifier},
              {"width", width},         {"height", height},
              {"motionWidth", motionWidth}, {"motionHeight", motionHeight}};
}

ImportedLivePhoto ImportedLivePhoto::fromJson(const Json& v) {
  json::expectObject(v, "ImportedLivePhoto");
  return {VideoInfo::fromJson(json::required<Json>(v, "video")),
          LivePhotoSource::fromJson(json::required<Json>(v, "livePhoto"))};
}

Json ImportedLivePhoto::toJson() const {
  return Json{{"video", video.toJson()}, {"livePhoto", livePhoto.toJson()}};
}

std::string SavedAssetResult::timestamp(std::chrono::system_clock::time_point moment) {
  // Flooring first makes the cut to whole seconds go the same way before 1970: half a second
  // before the epoch becomes -1, giving 1969-12-31T23:59:59Z, where dropping the fraction would
  // give the epoch itself.
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(moment));
  std::tm utc{};
  // gmtime_r writes to the caller's own struct, so concurrent calls share no buffer. It yields
  // UTC, which the literal Z in the format relies on. A four-digit year takes 20 characters and
  // the NUL, well within text.
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

SavedAssetResult SavedAssetResult::fromJson(const Json& v) {
  json::expectObject(v, "SavedAssetResult");
  // A missing photoPath is held as an empty string, and toJson omits an empty one, so absence
  // survives the round trip. An explicit "" comes back out as a missing key.
  return {json::required<std::string>(v, "localIdentifier"), json::required<std::string>(v, "savedAt"),
          json::optional<std::string>(v, "photoPath").value_or("")};
}

Json SavedAssetResult::toJson() const {
  Json out{{"localIdentifier", localIdentifier}, {"savedAt", savedAt}};
  if (!photoPath.empty()) out["photoPath"] = photoPath;
  return out;
}

PairValidationResult PairValidationResult::fromJson(const Json& v) {
  json::expectObject(v, "PairValidationResult");
  return {json::required<bool>(v, "validated"), json::required<std::int64_t>(v, "durationMs")};
}

Json PairValidationResult::toJson() const {
  return Json{{"validated", validated}, {"durationMs", durationMs}};
}

ExportedPairResult ExportedPairResult::fromJson(const Json& v) {
  json::expectObject(v, "ExportedPairResult");
  // All three values are strings filled in by position, so the compiler would accept a swapped
  // pair; keep them in the order of the declaration.
  return {json::required<std::string>(v, "directoryPath"), json::required<std::string>(v, "photoPath"),
          json::required<std::string>(v, "videoPath")};
}

Json ExportedPairResult::toJson() const {
  return Json{{"directoryPath", directoryPath}, {"photoPath", photoPath}, {"videoPath", videoPath}};
}

}  // namespace kestrel
