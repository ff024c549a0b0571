// MediaInspector: what one video file is (duration, displayed size, codec, creation time),
// checked before anything is built from it.
//
// Every place that takes a video in goes through inspect(): the inspect action, the render
// pipeline per clip, the transcoder's intermediates and the Live Photo file pairing. It reads
// headers and the sample index, never a sample. Failures it detects are ServiceErrors;
// failures of the movie layer reach the caller as tessel::av::MediaError. Stateless and
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/av/asset.h"
#include "service/runtime/media-records.h"

namespace kestrel {

// The least picture a clip's segment in a render may have.
inline constexpr std::int64_t renderablePictureMilliseconds = 1000;

// A clip as a render takes it in: what inspect() found, and the movie it opened for that,
// carried on so the render's later steps do not open the file again.
struct InspectedClip {
  VideoInfo info;
  tessel::av::Asset asset;
};

struct MediaInspector {
  // Inspects the movie at `path` (kept as given in the result); fails with VIDEO_TOO_SHORT
  // when it lasts less than `minimumDurationMilliseconds`, or when its picture is shorter than
  // that or than `renderablePictureMilliseconds`, whichever is less, and with VIDEO_READ_FAILED
  // naming the file when the file ends before samples its index lists (a copy cut short).
  // Messages name the file by `shownName` when given (a copy's original, as the person knows
  // it), else by the last component of `path`.
  static VideoInfo inspect(const std::string& path, std::int64_t minimumDurationMilliseconds,
                           const std::string& shownName = {});
  // The same, keeping the opened movie.
  static InspectedClip open(const std::string& path, std::int64_t minimumDurationMilliseconds);
  // How a render takes a clip in: as open(), except that a movie whose container is cut off or
  // broken fails the render naming the file (RENDER_FAILED), and one cut off inside its samples
  // is let through unless `readWhole`: the render fails the same way if it reads as far as the
  // cut. A Live Photo's movie is read whole by the pair check, so it passes `readWhole`.
  static InspectedClip openForRender(const std::string& path, std::int64_t minimumDurationMilliseconds,
                                     bool readWhole = false);

  // Whether the movie's index lists samples past the end of its file (a copy cut short), or no
  // longer reads. Reads the index only, never a sample.
  static bool cutShort(const tessel::av::Asset& asset);

  // The file system's creation (birth) time of the item at `path` in milliseconds since
  // 1970 UTC, with its fraction; nothing when it cannot be read. Never throws.
  static std::optional<double> creationTimeMilliseconds(const std::string& path);

  // A four-character code as text: its bytes, most significant first, read as Mac OS Roman
  // (avc1 -> "avc1"), or eight lower-case hexadecimal digits when they do not decode.
  static std::string fourCC(std::uint32_t code);

 private:
  static InspectedClip openWith(const std::string& path, std::int64_t minimumDurationMilliseconds,
                                const char* brokenMovieCode, bool refuseCutShort, const std::string& shownName = {});
};

}  // namespace kestrel
