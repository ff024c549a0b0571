// The records a project describes its media with: one `SourceAsset` per video, photo or
// Live Photo the user brought in, one `Placement` per template slot that shows one, the
// `CropPosition` of a placement, and `ResolvedMediaSource`, the files behind one asset.
//
// Initializers bring numbers into range (never negative sizes or times, a native cover
// time inside the motion, crop centres in 0...1 and zoom in 1...3, cover times on the
// 100 ms grid, rotation in 0...359); nothing else is checked here (dangling references and
// unknown slots are the project validation's business). JSON decoding is lenient with
// defaults per key; a decoded placement or crop keeps its numbers as read, only the
// initializers normalise them. Values only; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/model/raw-enum.h"
#include "core/model/record-coding.h"
#include "core/model/uuid.h"

namespace tessel::core {

enum class SourceAssetKind { video, photo, livePhoto };

template <>
struct RawEnum<SourceAssetKind> {
  static constexpr std::array<std::pair<SourceAssetKind, std::string_view>, 3> cases{{
      {SourceAssetKind::video, "video"},
      {SourceAssetKind::photo, "photo"},
      {SourceAssetKind::livePhoto, "livePhoto"},
  }};
};

// True for every kind that has motion (all but `photo`).
constexpr bool isMotion(SourceAssetKind kind) { return kind != SourceAssetKind::photo; }

// A source's motion ends this many milliseconds before a usable still: its last frame
// interval is never a cover or a segment start.
inline constexpr std::int64_t kSourceTailMs = 34;

class SourceAsset {
 public:
  std::string displayName;
  // The movie of a video, the still photo of a photo or Live Photo.
  std::string relativePath;
  std::int64_t durationMs;
  std::int64_t width;
  std::int64_t height;
  // Codec of a video or content type of a photo; "unknown" when not known.
  std::string codec;
  SourceAssetKind kind;
  // The paired movie of a Live Photo.
  std::optional<std::string> pairedRelativePath;
  bool hasAudio;
  // Still-image time within the motion, in [0, max(durationMs - 34, 0)].
  std::optional<std::int64_t> nativeCoverTimeMs;
  std::int64_t motionWidth;
  std::int64_t motionHeight;

  // The general initializer. Negative sizes and times become 0, an absent motion size takes
  // the photo's, and the native cover time is brought inside the motion.
  SourceAsset(Uuid id, std::string displayName, std::string relativePath, std::int64_t durationMs,
              std::int64_t width, std::int64_t height, std::string codec, SourceAssetKind kind,
              std::optional<std::string> pairedRelativePath, bool hasAudio,
              std::optional<std::int64_t> nativeCoverTimeMs, std::optional<std::int64_t> motionWidth = std::nullopt,
              std::optional<std::int64_t> motionHeight = std::nullopt);

  // A still photo: no motion (duration and motion size 0), no sound.
  static SourceAsset photo(Uuid id, std::string displayName, std::string relativePath, std::int64_t width,
                           std::int64_t height, std::string contentType);

  // A Live Photo: the photo is `relativePath`, the movie `pairedRelativePath`.
  static SourceAsset livePhoto(Uuid id, std::string displayName, std::string photoRelativePath,
                               std::string pairedVideoRelativePath, std::int64_t durationMs, std::int64_t photoWidth,
                               std::int64_t photoHeight, std::int64_t motionWidth, std::int64_t motionHeight,
                               std::string codec, bool hasAudio, std::optional<std::int64_t> nativeCoverTimeMs);

  // Fixed once the asset exists; placements refer to it.
  const Uuid& id() const { return id_; }

  static SourceAsset fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const SourceAsset&, const SourceAsset&) = default;

 private:
  Uuid id_;
};

// The files behind one asset (not coded).
class ResolvedMediaSource {
 public:
  using Url = std::filesystem::path;

  static ResolvedMediaSource video(Url movie) { return ResolvedMediaSource(Video{std::move(movie)}); }
  static ResolvedMediaSource photo(Url still) { return ResolvedMediaSource(Photo{std::move(still)}); }
  static ResolvedMediaSource livePhoto(Url photoURL, Url pairedVideoURL) {
    return ResolvedMediaSource(LivePhoto{std::move(photoURL), std::move(pairedVideoURL)});
  }

  // The still photo: none for a video.
  std::optional<Url> photoURL() const;
  // The motion: none for a photo.
  std::optional<Url> motionURL() const;

  struct Video {
    Url url;
    friend bool operator==(const Video&, const Video&) = default;
  };
  struct Photo {
    Url url;
    friend bool operator==(const Photo&, const Photo&) = default;
  };
  struct LivePhoto {
    Url photoURL;
    Url pairedVideoURL;
    friend bool operator==(const LivePhoto&, const LivePhoto&) = default;
  };
  const std::variant<Video, Photo, LivePhoto>& value() const { return value_; }

  friend bool operator==(const ResolvedMediaSource&, const ResolvedMediaSource&) = default;

 private:
  explicit ResolvedMediaSource(std::variant<Video, Photo, LivePhoto> value) : value_(std::move(value)) {}
  std::variant<Video, Photo, LivePhoto> value_;
};

enum class CoverSource { originalPhoto, videoFrame, legacy };

template <>
struct RawEnum<CoverSource> {
  static constexpr std::array<std::pair<CoverSource, std::string_view>, 3> cases{{
      {CoverSource::originalPhoto, "originalPhoto"},
      {CoverSource::videoFrame, "videoFrame"},
      {CoverSource::legacy, "legacy"},
  }};
};

// The visible part of a medium in its slot: the crop's centre as fractions of the source
// (0 left/top, 1 right/bottom) and the zoom over the size that just covers the slot.
struct CropPosition {
  double normalizedCenterX;
  double normalizedCenterY;
  double scale;

  // Centres into 0...1 (NaN gives 0), zoom into 1...3 (NaN gives 1).
  CropPosition(double normalizedCenterX, double normalizedCenterY, double scale);

  // All three keys required; the numbers are kept as read, unclamped.
  static CropPosition fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const CropPosition&, const CropPosition&) = default;
};

class Placement {
 public:
  Uuid sourceAssetID;
  std::string slotID;
  std::int64_t startTimeMs;
  // False until a start has been chosen; the timeline then gives the default start.
  bool segmentStartInitialized;
  CropPosition crop;
  bool audioEnabled;
  // Counted from the segment start.
  std::int64_t coverTimeMs;
  CoverSource coverSource;
  // Degrees.
  std::int64_t rotation;

  // Start raised to 0, cover truncated to the 100 ms grid and raised to 0, rotation brought
  // into 0...359; the crop is stored as given.
  Placement(Uuid id, Uuid sourceAssetID, std::string slotID, std::int64_t startTimeMs, bool segmentStartInitialized,
            CropPosition crop, bool audioEnabled, std::int64_t coverTimeMs, CoverSource coverSource,
            std::int64_t rotation);

  const Uuid& id() const { return id_; }

  // Turned sideways: any stored rotation, taken modulo 360, of 90 or 270.
  bool isTransposed() const;

  // Whether the cover is the Live Photo's own still photo. `asset` is the asset this
  // placement refers to (identifiers are not compared).
  bool usesOriginalPhoto(const SourceAsset& asset) const;

  static Placement fromJson(const Json& value);
  OrderedJson toJson() const;

  friend bool operator==(const Placement&, const Placement&) = default;

 private:
  Uuid id_;
};

}  // namespace tessel::core
