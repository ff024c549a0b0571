// The core library's description of one collage: template, canvas, the media brought in,
// where each sits, and how long the Live output runs.
//
// A plain value that owns all its parts. Making or decoding one normalises the placements'
// cover times (the timeline's `normalizeCovers`) and checks nothing else: whether a
// document is usable is for the project validation to say. Decoding is lenient: only "id"
// is required, every other missing or null key takes a fixed default; a present value of
// the wrong type, an unknown enumeration string or an undecodable asset or placement fails
// the whole document with a `tessel::json::DecodeError`. Schema versions up to 2 are lifted
// to 2; newer ones are kept (and then refused by validation). Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/canvas-settings.h"
#include "core/model/raw-enum.h"
#include "core/model/record-coding.h"
#include "core/model/source-asset.h"
#include "core/model/uuid.h"

namespace tessel::core {

// Time curve of a lock-screen wallpaper's motion; the wallpaper writer gives each its timing.
enum class WallpaperMotionCurve { uniform, easeIn, easeOut, easeInOut };

template <>
struct RawEnum<WallpaperMotionCurve> {
  static constexpr std::array<std::pair<WallpaperMotionCurve, std::string_view>, 4> cases{{
      {WallpaperMotionCurve::uniform, "uniform"},
      {WallpaperMotionCurve::easeIn, "easeIn"},
      {WallpaperMotionCurve::easeOut, "easeOut"},
      {WallpaperMotionCurve::easeInOut, "easeInOut"},
  }};
};

class ProjectDocument {
 public:
  static constexpr std::int64_t currentSchemaVersion = 2;
  static constexpr std::string_view defaultName = "未命名作品";
  static constexpr std::int64_t defaultOutputDurationMs = 3000;

  std::int64_t schemaVersion;
  std::string name;
  TemplateID templateID;
  CanvasSettings canvas;
  std::vector<SourceAsset> assets;
  // One per filled slot; each names an asset by id and a slot of the template by id.
  std::vector<Placement> placements;
  Timestamp updatedAt;
  // Length of the Live output (the motion of the Live Photo).
  std::int64_t outputDurationMs;
  WallpaperMotionCurve motionCurve;

  // Schema version is the current one; cover times are normalised; nothing else is changed.
  ProjectDocument(Uuid id, std::string name, TemplateID templateID, CanvasSettings canvas,
                  std::vector<SourceAsset> assets, std::vector<Placement> placements, Timestamp updatedAt,
                  std::int64_t outputDurationMs, WallpaperMotionCurve motionCurve);

  // Fixed once the document exists; its identity.
  const Uuid& id() const { return id_; }

  static ProjectDocument fromJson(const Json& value);
  // All ten keys, always.
  OrderedJson toJson() const;

  // JSON text through the project's JSON toolkit.
  static ProjectDocument fromJsonText(std::string_view text);
  std::string toJsonText() const;

  friend bool operator==(const ProjectDocument&, const ProjectDocument&) = default;

 private:
  Uuid id_;
};

}  // namespace tessel::core
