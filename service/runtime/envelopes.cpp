/*
 * Turns JSON payloads into typed envelopes and back. Each reader first insists on an object, then
 * pulls its keys through the shared JSON helpers, so a bad payload fails by exception before a
 * handler sees it. The key strings appear once in the reader and once in the writer, and the two
 * must stay identical for a written envelope to read back.
 */
#include "service/runtime/envelopes.h"

namespace kestrel {

namespace json = tessel::json;
using json::Json;
using json::putOptional;

PathEnvelope PathEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  return {json::required<std::string>(v, "path")};
}
Json PathEnvelope::toJson() const { return Json{{"path", path}}; }

LivePhotoPathsEnvelope LivePhotoPathsEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  // The lambda converts one element at a time; an element of another type fails the whole payload
  // instead of being skipped.
  return {json::requiredArray(v, "paths",
                              [](const Json& e, std::string_view what) { return json::as<std::string>(e, what); })};
}
Json LivePhotoPathsEnvelope::toJson() const { return Json{{"paths", paths}}; }

RenderEnvelope RenderEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  // The project is fetched as raw JSON first, so the rules for its own fields stay in
  // RenderProject.
  return {RenderProject::fromJson(json::required<Json>(v, "project"))};
}
Json RenderEnvelope::toJson() const { return Json{{"project", project.toJson()}}; }

FolderExportEnvelope FolderExportEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  // Braced initialisers run left to right: when both keys are bad, the project's failure is the
  // one reported.
  return {RenderProject::fromJson(json::required<Json>(v, "project")),
          json::required<std::string>(v, "directoryPath")};
}
Json FolderExportEnvelope::toJson() const {
  return Json{{"project", project.toJson()}, {"directoryPath", directoryPath}};
}

CancelEnvelope CancelEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  return {json::required<std::string>(v, "jobId")};
}
Json CancelEnvelope::toJson() const { return Json{{"jobId", jobId}}; }

ResetEnvelope ResetEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  // A cancel reaches a reset only when both carry the same string here, since the registry matches
  // ids exactly.
  return {json::required<std::string>(v, "jobId")};
}
Json ResetEnvelope::toJson() const { return Json{{"jobId", jobId}}; }

DiagnosticTextEnvelope DiagnosticTextEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  return {json::required<std::string>(v, "text")};
}
Json DiagnosticTextEnvelope::toJson() const { return Json{{"text", text}}; }

UpdateMetadataEnvelope UpdateMetadataEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  // A missing version stays empty instead of becoming an empty string, so the handler can tell the
  // two apart.
  return {json::required<std::string>(v, "source"), json::optional<std::string>(v, "version")};
}
Json UpdateMetadataEnvelope::toJson() const {
  Json out{{"source", source}};
  putOptional(out, "version", version);
  return out;
}

DownloadUpdateEnvelope DownloadUpdateEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  // Filled by name: the run of neighbouring optional strings would still compile if swapped in a
  // positional list.
  DownloadUpdateEnvelope e;
  e.dmgUrl = json::required<std::string>(v, "dmgUrl");
  e.expectedSha256 = json::optional<std::string>(v, "expectedSha256");
  // 64 bits wide, as a size such as 3,000,000,000 exceeds a signed 32-bit integer.
  e.expectedSize = json::optional<std::int64_t>(v, "expectedSize");
  e.expectedVersion = json::optional<std::string>(v, "expectedVersion");
  e.expectedSource = json::optional<std::string>(v, "expectedSource");
  e.releaseNotes = json::optional<std::string>(v, "releaseNotes");
  e.htmlUrl = json::optional<std::string>(v, "htmlUrl");
  e.publishedAt = json::optional<std::string>(v, "publishedAt");
  // Three states: absent is kept distinct from an explicit false.
  e.isCritical = json::optional<bool>(v, "isCritical");
  return e;
}
Json DownloadUpdateEnvelope::toJson() const {
  Json out{{"dmgUrl", dmgUrl}};
  putOptional(out, "expectedSha256", expectedSha256);
  putOptional(out, "expectedSize", expectedSize);
  putOptional(out, "expectedVersion", expectedVersion);
  putOptional(out, "expectedSource", expectedSource);
  putOptional(out, "releaseNotes", releaseNotes);
  putOptional(out, "htmlUrl", htmlUrl);
  putOptional(out, "publishedAt", publishedAt);
  putOptional(out, "isCritical", isCritical);
  return out;
}

InstallUpdateEnvelope InstallUpdateEnvelope::fromJson(const Json& v) {
  json::expectObject(v, "payload");
  // Without a target path the envelope still decodes; the handler has to cope with the empty
  // value.
  return {json::required<std::string>(v, "stagedAppPath"), json::optional<std::string>(v, "targetAppPath")};
}
Json InstallUpdateEnvelope::toJson() const {
  Json out{{"stagedAppPath", stagedAppPath}};
  putOptional(out, "targetAppPath", targetAppPath);
  return out;
}

}  // namespace kestrel
