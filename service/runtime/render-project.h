// RenderProject: the page's complete description of one collage Live Photo to make,
// read from the `project` field of the render actions' payloads.
//
// Read strictly (required keys present, non-null and of their type; optional keys
// absent or null; unknown keys ignored at every depth; nothing defaulted; integers
// signed 64-bit and whole). A failure anywhere inside fails the whole record with
// tessel::json::DecodeError. Reading checks the shape only; the bounds (canvas size,
// durations, clip count, template) are the pipeline's and the core check's.
//
// The project's `id` names the render's working folder and is its cancellation key;
// checkRenderProjectId() is the one place that decides whether it is usable as a
// folder name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "service/runtime/media-records.h"

namespace kestrel {

struct RenderProject {
  struct Canvas {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::int64_t durationMs = 0;  // the Live duration

    static Canvas fromJson(const tessel::json::Json& value);
    tessel::json::Json toJson() const;
    friend bool operator==(const Canvas&, const Canvas&) = default;
  };

  struct Crop {
    double normalizedCenterX = 0.5;  // 0 left edge .. 1 right edge of the overhang
    double normalizedCenterY = 0.5;  // 0 top .. 1 bottom
    double scale = 1;                // zoom, 1 = aspect fill

    static Crop fromJson(const tessel::json::Json& value);
    tessel::json::Json toJson() const;
    friend bool operator==(const Crop&, const Crop&) = default;
  };

  struct Clip {
    std::string id;
    std::string sourcePath;  // the movie; for a Live Photo its paired movie
    std::int64_t sourceDurationMs = 0;
    std::int64_t startTimeMs = 0;
    Crop crop;
    std::string targetSlotId;
    bool audioEnabled = false;
    std::int64_t coverTimeMs = 0;  // after startTimeMs
    std::optional<std::string> kind;  // "video" or "livePhoto", as the page knows it
    std::optional<LivePhotoSource> livePhoto;  // present: a Live Photo clip, whatever `kind` says
    std::optional<std::string> coverPhotoPath;  // empty counts as not given

    bool isLivePhoto() const { return livePhoto.has_value(); }
    // The cover photo path when one is given and not empty.
    std::optional<std::string> effectiveCoverPhotoPath() const;

    static Clip fromJson(const tessel::json::Json& value);
    tessel::json::Json toJson() const;
    friend bool operator==(const Clip&, const Clip&) = default;
  };

  std::string id;
  std::string templateId;
  Canvas canvas;
  std::vector<Clip> clips;
  std::int64_t coverTimeMs = 0;

  static RenderProject fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
  friend bool operator==(const RenderProject&, const RenderProject&) = default;
};

// True when `id` can name a folder on its own: 1 to 128 characters from letters,
// digits, '-', '_' and '.', not starting with '.'. Anything else could leave the
// temporary folder ("../x", "/etc", "a/b") or clash with hidden entries.
bool isPlainPathComponent(std::string_view id);

// Throws ServiceError::invalidProjectParameters() unless isPlainPathComponent(id).
// The render pipeline calls it before it makes or removes anything named by the id.
void checkRenderProjectId(std::string_view id);

}  // namespace kestrel
