/*
 * Builds a render request from explicit values or from JSON and writes it back, and does the same
 * for the facts about one source. Missing sizes are settled once, at construction, so the
 * accessors and the written JSON carry concrete numbers. Reading passes through that same
 * constructor, with the canvas size already known.
 */
#include "core/model/render-request.h"

#include "core/model/canvas-geometry.h"

namespace tessel::core {

// Members initialise in declaration order, and the fallbacks depend on it: `project_` must be
// filled before its canvas is read, because the parameter has been moved from, and `canvasSize_`
// must be settled before `coverSize_` copies it.
RenderRequest::RenderRequest(ProjectDocument project, std::optional<CanvasSize> canvasSize,
                             RenderAudioPolicy audioPolicy, std::optional<CanvasSize> coverSize,
                             RenderDynamicRange dynamicRange, RenderPurpose purpose)
    : project_(std::move(project)),
      canvasSize_(canvasSize ? *canvasSize : CanvasGeometry::size(project_.canvas)),
      audioPolicy_(audioPolicy),
      coverSize_(coverSize ? *coverSize : canvasSize_),
      dynamicRange_(dynamicRange),
      purpose_(purpose) {}

RenderRequest RenderRequest::fromJson(const Json& value) {
  using namespace coding;
  namespace j = tessel::json;
  j::expectObject(value, "request");
  // One statement per key fixes the order of failures; reading them inside the constructor call
  // would leave that order unspecified.
  auto project = ProjectDocument::fromJson(j::required<Json>(value, "project"));
  auto canvasSize = CanvasSize::fromJson(j::required<Json>(value, "canvasSize"), "canvasSize");
  const Json* coverJson = present(value, "coverSize");
  auto coverSize = coverJson ? CanvasSize::fromJson(*coverJson, "coverSize") : canvasSize;
  auto dynamicRange = lenientEnum(value, "dynamicRange", RenderDynamicRange::sdr);
  auto purpose = lenientEnum(value, "purpose", RenderPurpose::livePhoto);
  auto audioPolicy = lenientEnum(value, "audioPolicy", RenderAudioPolicy::perPlacement);
  return RenderRequest(std::move(project), canvasSize, audioPolicy, coverSize, dynamicRange, purpose);
}

OrderedJson RenderRequest::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["project"] = project_.toJson();
  out["canvasSize"] = canvasSize_.toJson();
  out["audioPolicy"] = rawValue(audioPolicy_);
  out["coverSize"] = coverSize_.toJson();
  out["dynamicRange"] = rawValue(dynamicRange_);
  out["purpose"] = rawValue(purpose_);
  return out;
}

MediaInfo MediaInfo::fromJson(const Json& value) {
  namespace j = tessel::json;
  j::expectObject(value, "mediaInfo");
  MediaInfo info;
  info.durationMs = j::required<std::int64_t>(value, "durationMs");
  info.width = j::required<std::int64_t>(value, "width");
  info.height = j::required<std::int64_t>(value, "height");
  info.codec = j::required<std::string>(value, "codec");
  info.hasAudio = j::required<bool>(value, "hasAudio");
  info.nativeCoverTimeMs = j::optional<std::int64_t>(value, "nativeCoverTimeMs");
  return info;
}

OrderedJson MediaInfo::toJson() const {
  OrderedJson out = OrderedJson::object();
  out["durationMs"] = durationMs;
  out["width"] = width;
  out["height"] = height;
  out["codec"] = codec;
  out["hasAudio"] = hasAudio;
  // An empty time is left out rather than written as null, so reading back gives an empty optional
  // again.
  if (nativeCoverTimeMs) out["nativeCoverTimeMs"] = *nativeCoverTimeMs;
  return out;
}

}  // namespace tessel::core
