// What a media file is before it is placed: duration, displayed size, codec, sound and, for a
// Live Photo, the still-image time its movie marks.
//
// Videos must be named .mov, .mp4 or .m4v and stills .jpg, .jpeg, .png, .heic or .heif (any
// case); other names fail with unsupportedFileType before the file is opened. Movies are
// opened as plain files only (platform/av refuses playlists and concat lists named as
// movies). The still-image time is read from the timed metadata sample that marks it (the
// track a Live Photo movie carries), not from a movie-level item.
// Failures are TesselCoreError cases and platform errors. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/model/render-request.h"
#include "core/model/source-asset.h"

namespace tessel::core::TesselMediaEngine {

MediaInfo inspect(const std::filesystem::path& url);
MediaInfo inspectVideo(const std::filesystem::path& url, std::int64_t minimumDurationMs);
MediaInfo inspect(const ResolvedMediaSource& source);
MediaInfo inspectImage(const std::filesystem::path& url);
// Never fails: no value for a movie without a readable marker.
std::optional<std::int64_t> inspectStillImageTime(const std::filesystem::path& url);
// The four characters of a sample description's code, read as Mac OS Roman.
std::string codecName(std::uint32_t code);

}  // namespace tessel::core::TesselMediaEngine
