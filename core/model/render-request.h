// What the core media engine is asked to render, and what its inspection reports about
// one source.
//
// `RenderRequest` fills an absent canvas size from the project's canvas settings (the
// canvas geometry) and an absent cover size from the canvas size. Its JSON reading needs
// "project" and "canvasSize"; "coverSize", "dynamicRange", "purpose" and "audioPolicy" may
// be absent or null and then take their defaults; the first failing key in that order is
// the one reported. `MediaInfo` is read strictly (only "nativeCoverTimeMs" optional).
// Values only; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/canvas-settings.h"
#include "core/model/project-document.h"
#include "core/model/raw-enum.h"
#include "core/model/record-coding.h"

namespace tessel::core {

enum class RenderDynamicRange { preserveHDR, sdr };
enum class RenderAudioPolicy { perPlacement, muted };
enum class RenderPurpose { livePhoto, lockScreenWallpaper };

template <>
struct RawEnum<RenderDynamicRange> {
  static constexpr std::array<std::pair<RenderDynamicRange, std::string_view>, 2> cases{{
      {RenderDynamicRange::preserveHDR, "preserveHDR"},
      {RenderDynamicRange::sdr, "sdr"},
  }};
};

template <>
struct RawEnum<RenderAudioPolicy> {
  static constexpr std::array<std::pair<RenderAudioPolicy, std::string_view>, 2> cases{{
      {RenderAudioPolicy::perPlacement, "perPlacement"},
      {RenderAudioPolicy::muted, "muted"},
  }};
};

template <>
struct RawEnum<RenderPurpose> {
  static constexpr std::array<std::pair<RenderPurpose, std::string_view>, 2> cases{{
      {RenderPurpose::livePhoto, "livePhoto"},
      {RenderPurpose::lockScreenWallpaper, "lockScreenWallpaper"},
  }};
};

class RenderRequest {
 public:
  // An absent canvas size is the project canvas's pixel size; an absent cover size is the
  // canvas size.
  RenderRequest(ProjectDocument project, std::optional<CanvasSize> canvasSize, RenderAudioPolicy audioPolicy,
                std::optional<CanvasSize> coverSize, RenderDynamicRange dynamicRange, RenderPurpose purpose);

  const ProjectDocument& project() const { return project_; }
  // The movie's frame size in pixels.
  const CanvasSize& canvasSize() const { return canvasSize_; }
  RenderAudioPolicy audioPolicy() const { return audioPolicy_; }
  // The cover photo's size in pixels.
  const CanvasSize& coverSize() const { return coverSize_; }
  RenderDynamicRange dynamicRange() const { return dynamicRange_; }
  RenderPurpose purpose() const { return purpose_; }

  static RenderRequest fromJson(const Json& value);
  // All six keys.
  OrderedJson toJson() const;

  friend bool operator==(const RenderRequest&, const RenderRequest&) = default;

 private:
  ProjectDocument project_;
  CanvasSize canvasSize_;
  RenderAudioPolicy audioPolicy_;
  CanvasSize coverSize_;
  RenderDynamicRange dynamicRange_;
  RenderPurpose purpose_;
};

struct MediaInfo {
  std::int64_t durationMs;
  // Displayed size in pixels.
  std::int64_t width;
  std::int64_t height;
  std::string codec;
  bool hasAudio;
  // The still-image time a Live Photo movie marks, when it has one.
  std::optional<std::int64_t> nativeCoverTimeMs;

  static MediaInfo fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const MediaInfo&, const MediaInfo&) = default;
};

}  // namespace tessel::core
