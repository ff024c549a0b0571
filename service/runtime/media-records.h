// Records the media service returns about media files and finished Live Photos.
//
// JSON form: keys are the field names; written with every required field and without
// unset optional ones (never null); read strictly (required keys present, non-null
// and of their type, optional keys absent or null, unknown keys ignored, nothing
// defaulted). Integers are signed 64-bit and read only from whole numbers.
// `fromJson` throws tessel::json::DecodeError.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json.h"

namespace kestrel {

// An inspected movie.
struct VideoInfo {
  std::string path;          // as it was asked for
  std::int64_t durationMs = 0;  // rounded down
  std::int64_t width = 0;    // displayed size, after the preferred transform
  std::int64_t height = 0;
  std::string codec;         // four-character code, or "unknown"
  std::optional<double> createdAtMs;  // file creation time, ms since 1970

  static VideoInfo fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
  friend bool operator==(const VideoInfo&, const VideoInfo&) = default;
};

// What the page plays as the preview of a clip.
struct PreviewInfo {
  std::string path;
  bool transcoded = false;  // true when `path` is a converted copy in the preview cache

  static PreviewInfo fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
  friend bool operator==(const PreviewInfo&, const PreviewInfo&) = default;
};

// The still half of a Live Photo, with the displayed size of its movie.
struct LivePhotoSource {
  std::string photoPath;
  std::string contentIdentifier;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t motionWidth = 0;
  std::int64_t motionHeight = 0;

  static LivePhotoSource fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
  friend bool operator==(const LivePhotoSource&, const LivePhotoSource&) = default;
};

// One Live Photo ready to be used as material.
struct ImportedLivePhoto {
  VideoInfo video;  // the paired movie
  LivePhotoSource livePhoto;

  static ImportedLivePhoto fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
  friend bool operator==(const ImportedLivePhoto&, const ImportedLivePhoto&) = default;
};

// Result of renderAndSave.
struct SavedAssetResult {
  std::string localIdentifier;
  std::string savedAt;  // UTC, ISO 8601, whole seconds, "Z" suffix
  // Where the saved photo lies in the Pictures folder, so the result can say where it went;
  // empty (and left out of the line) when the library's record does not tell.
  std::string photoPath;

  // The savedAt text of a moment: "2026-01-31T08:09:10Z".
  static std::string timestamp(std::chrono::system_clock::time_point moment);

  static SavedAssetResult fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
  friend bool operator==(const SavedAssetResult&, const SavedAssetResult&) = default;
};

// Result of renderAndValidate; a pair that fails its check ends the request with an
// error, so `validated` is always true.
struct PairValidationResult {
  bool validated = true;
  std::int64_t durationMs = 0;  // the project's canvas durationMs

  static PairValidationResult fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
  friend bool operator==(const PairValidationResult&, const PairValidationResult&) = default;
};

// Result of renderAndExport.
struct ExportedPairResult {
  std::string directoryPath;  // the target folder, "." and ".." resolved
  std::string photoPath;
  std::string videoPath;

  static ExportedPairResult fromJson(const tessel::json::Json& value);
  tessel::json::Json toJson() const;
  friend bool operator==(const ExportedPairResult&, const ExportedPairResult&) = default;
};

}  // namespace kestrel
