// VideoPreviewGenerator: a file the page can play for a clip. The clip itself when its
// displayed size fits in 1920 pixels, the web view shows it as it is stored and plays it in
// real time, else an H.264 MPEG-4 copy kept in the preview cache and found again while the
// source is unchanged (same path, size and modification time). The copy is made for the
// stage, which shows a clip at most 1100 pixels wide: reduced to fit 1280 × 720, at most
// 30 frames a second, a key frame every half second (the film strip and the timeline seek a
// clip dozens of times) and a capped bit rate. It is stored upright and in standard range:
// the web view turns a picture by its display matrix only some frames after the first (a
// rotated clip would show its first frames sideways), and it does not tone-map HDR (an HLG
// or PQ clip would look pale). The copy's colour comes through the colour module's tone map,
// the one the export uses, so the page shows what the export will hold. Copies made by
// earlier versions at up to 1920 pixels stay in use.
//
// A copy is made once: it is written under a hidden temporary name, locked by its service
// while it is written, and renamed into place, so a half-written file never carries a cache
// name, and one whose service died is told from one being written; two preparations of the same source in this
// process wait for each other instead of both exporting, and a copy found usable is not
// decoded again while it is unchanged. Old copies are never removed. lookUp() does all but
// the copy, so the service answers at once what needs none and runs only the copies as heavy
// work (its preparePreview action).
// Failures it detects are ServiceErrors; failures to read the source or make the cache
// folder are passed on (std::filesystem_error, tessel::av::MediaError). Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "platform/av/asset.h"
#include "service/runtime/media-records.h"

namespace kestrel {

struct VideoPreviewGenerator {
  // Longest side a clip may have to be played as it is, and a preview may have.
  static constexpr int kMaxSide = 1920;

  // `cacheDirectory` absent: defaultCacheDirectory(). A stop of `stop` (service shutdown) ends
  // a copy being written. `beforeFrame` is called before each frame of a copy is made and may
  // block: the service pauses a copy there while the person's render runs.
  static PreviewInfo prepare(const std::string& path, const std::optional<std::filesystem::path>& cacheDirectory = {},
                             std::stop_token stop = {}, const std::function<void()>& beforeFrame = {});

  // What prepare() answers without making a copy (the clip itself, or its usable copy in
  // the cache), else the cache file the copy is to be written to. Fails as prepare() does.
  static std::variant<PreviewInfo, std::filesystem::path> lookUp(
      const std::string& path, const std::optional<std::filesystem::path>& cacheDirectory = {});

  // <user caches>/com.orvane.tessel/previews
  static std::filesystem::path defaultCacheDirectory();

  // Removes from the default cache folder the temporary files of copies whose services have
  // ended (killed, or the machine lost power, while writing them); never one a running service
  // is writing. Failures are ignored.
  static void removeLeftPartialCopies() noexcept;

  // The cache file for `source` in `directory`: the SHA-256 (lower-case hex) of the source's
  // standardized path, size and modification time joined by NUL, plus ".mp4". Reading the
  // source's attributes may throw std::filesystem_error.
  static std::filesystem::path cachePath(const std::filesystem::path& source, const std::filesystem::path& directory);

  // Whether `file` is a readable movie with a decodable picture of at most kMaxSide on its
  // longer natural side, upright and in standard range. Never throws.
  static bool isUsablePreview(const std::filesystem::path& file);

  // Whether the web view shows `video` as it is stored: no quarter turn or mirroring in its
  // display matrix, and no HDR transfer (HLG, PQ). May throw MediaError.
  static bool playsAsStored(const tessel::av::Asset& asset, const tessel::av::Track& video);

  // What the web view (WebKitGTK decoding through GStreamer, painting without a GPU) plays
  // smoothly here on a quiet machine, measured with bench/startup-bench.sh (bench/README.md):
  // a movie's data rate (its file's bits over its duration), by its video's codec, and its
  // video's pixels a second (stored size times frame rate). A clip beyond either gets a copy
  // as an oversized one does. Another codec is held to the lower data rate.
  static constexpr double kMaxPlayedH264BitsPerSecond = 32e6;
  static constexpr double kMaxPlayedHevcBitsPerSecond = 30e6;
  static constexpr double kMaxPlayedPixelsPerSecond = 1920.0 * 1080 * 31;

  // The data rate limit above for a video in the codec the decoder names ("h264", "hevc").
  static double maxPlayedBitsPerSecond(const std::string& codecName);

  // Whether the web view plays the movie at `file`, whose video is `video`, in real time:
  // within both limits above; a rate that cannot be known counts as within. Never throws.
  static bool playsInRealTime(const std::filesystem::path& file, const tessel::av::Asset& asset,
                              const tessel::av::Track& video);

  // The copy: the box it fits in and its bit rate cap (well within what plays smoothly).
  static constexpr int kCopyWidth = 1280;
  static constexpr int kCopyHeight = 720;
  static constexpr int kCopyMaxBitsPerSecond = 6'000'000;
};

}  // namespace kestrel
