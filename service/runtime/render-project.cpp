/*
 * Reads and writes the project tree and decides whether an id may name a folder.
 * RenderProject::fromJson() descends through Canvas, Clip, Crop and LivePhotoSource, and each
 * reader here first checks that it was given an object, so a DecodeError at any depth leaves the
 * caller without a partly read project. Values are not range-checked on the way, and the id rule
 * applies only where checkRenderProjectId() is called.
 */
#include "service/runtime/render-project.h"

#include "service/runtime/service-error.h"

namespace kestrel {

namespace json = tessel::json;
using json::Json;

RenderProject::Canvas RenderProject::Canvas::fromJson(const Json& v) {
  json::expectObject(v, "canvas");
  Canvas c;
  c.width = json::required<std::int64_t>(v, "width");
  c.height = json::required<std::int64_t>(v, "height");
  c.fps = json::required<std::int64_t>(v, "fps");
  c.durationMs = json::required<std::int64_t>(v, "durationMs");
  return c;
}

Json RenderProject::Canvas::toJson() const {
  return Json{{"width", width}, {"height", height}, {"fps", fps}, {"durationMs", durationMs}};
}

RenderProject::Crop RenderProject::Crop::fromJson(const Json& v) {
  json::expectObject(v, "crop");
  Crop c;
  c.normalizedCenterX = json::required<double>(v, "normalizedCenterX");
  c.normalizedCenterY = json::required<double>(v, "normalizedCenterY");
  c.scale = json::required<double>(v, "scale");
  return c;
}

Json RenderProject::Crop::toJson() const {
  return Json{{"normalizedCenterX", normalizedCenterX}, {"normalizedCenterY", normalizedCenterY}, {"scale", scale}};
}

// coverPhotoPath keeps what was sent, even an empty string, so toJson() gives it back unchanged;
// code that needs a usable cover path has to ask here.
std::optional<std::string> RenderProject::Clip::effectiveCoverPhotoPath() const {
  if (coverPhotoPath && !coverPhotoPath->empty()) return coverPhotoPath;
  return std::nullopt;
}

RenderProject::Clip RenderProject::Clip::fromJson(const Json& v) {
  json::expectObject(v, "clip");
  Clip c;
  c.id = json::required<std::string>(v, "id");
  c.sourcePath = json::required<std::string>(v, "sourcePath");
  c.sourceDurationMs = json::required<std::int64_t>(v, "sourceDurationMs");
  c.startTimeMs = json::required<std::int64_t>(v, "startTimeMs");
  c.crop = Crop::fromJson(json::required<Json>(v, "crop"));
  c.targetSlotId = json::required<std::string>(v, "targetSlotId");
  c.audioEnabled = json::required<bool>(v, "audioEnabled");
  c.coverTimeMs = json::required<std::int64_t>(v, "coverTimeMs");
  c.kind = json::optional<std::string>(v, "kind");
  // Absent and null both leave livePhoto unset, but a record that is there is read strictly: one
  // missing key inside it, such as motionHeight, fails the whole project.
  if (auto live = json::optional<Json>(v, "livePhoto")) c.livePhoto = LivePhotoSource::fromJson(*live);
  c.coverPhotoPath = json::optional<std::string>(v, "coverPhotoPath");
  return c;
}

Json RenderProject::Clip::toJson() const {
  Json out{{"id", id},
           {"sourcePath", sourcePath},
           {"sourceDurationMs", sourceDurationMs},
           {"startTimeMs", startTimeMs},
           {"crop", crop.toJson()},
           {"targetSlotId", targetSlotId},
           {"audioEnabled", audioEnabled},
           {"coverTimeMs", coverTimeMs}};
  if (kind) out["kind"] = *kind;
  if (livePhoto) out["livePhoto"] = livePhoto->toJson();
  if (coverPhotoPath) out["coverPhotoPath"] = *coverPhotoPath;
  return out;
}

RenderProject RenderProject::fromJson(const Json& v) {
  json::expectObject(v, "project");
  RenderProject p;
  p.id = json::required<std::string>(v, "id");
  p.templateId = json::required<std::string>(v, "templateId");
  p.canvas = Canvas::fromJson(json::required<Json>(v, "canvas"));
  // An empty array reads as no clips; one bad clip throws and fails the whole list.
  p.clips = json::requiredArray(v, "clips", [](const Json& e, std::string_view) { return Clip::fromJson(e); });
  p.coverTimeMs = json::required<std::int64_t>(v, "coverTimeMs");
  return p;
}

Json RenderProject::toJson() const {
  Json list = Json::array();
  for (const Clip& c : clips) list.push_back(c.toJson());
  return Json{{"id", id}, {"templateId", templateId}, {"canvas", canvas.toJson()}, {"clips", list},
              {"coverTimeMs", coverTimeMs}};
}

bool isPlainPathComponent(std::string_view id) {
  // The empty test must come first, as front() on an empty view is undefined. Refusing a leading
  // dot rules out "." and ".." while "clip_1.v2" still passes.
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    // Compares single bytes with fixed ranges, whatever the locale, so a NUL, a slash and the
    // bytes of a non-ASCII letter are refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void checkRenderProjectId(std::string_view id) {
  if (!isPlainPathComponent(id)) throw ServiceError::invalidProjectParameters();
}

}  // namespace kestrel
