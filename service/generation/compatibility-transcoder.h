// Converts clips that our decoders cannot read into intermediates they always can: ProRes
// 422 Proxy video (10-bit 4:2:2) with AAC sound when the clip's audio is on, made by the
// ffmpeg program that ships next to the service.
//
// `prepare` runs once per render, before rendering: a project whose clips all decode costs
// one decodability test per clip and comes back unchanged. Converted clips point at
// "compatibility/clip-<i>-<UUID>.mov" inside the render's working folder and start at 0.
// ffmpeg runs as a child with /dev/null for input and -nostdin; it is stopped at once when
// the job's token stops (a cancel, the service's shutdown) and never outlives a call. Errors are ServiceErrors
// with the texts below, or the media layer's errors for files that do not open. `progress`
// gets the share of the clips behind us: i / n before and (i + 1) / n after converting clip
// i of n.
// Stateless; each render calls it on its own thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/generation/media-probe.h"
#include "service/runtime/handler.h"
#include "service/runtime/render-project.h"

namespace kestrel {

namespace CompatibilityTranscoder {

using FractionCallback = std::function<void(double)>;

// `clips` holds each clip of `project` as inspected, in order; a clip converted here is
// replaced there by its intermediate, opened.
RenderProject prepare(const RenderProject& project, const std::filesystem::path& workingDirectory,
                      const std::stop_token& stop, const FractionCallback& progress,
                      std::vector<InspectedClip>& clips);

// True when the movie's first video track cannot be decoded here. A movie cut off before
// its first picture fails with RENDER_FAILED naming it: no conversion would help.
bool requiresTranscoding(const tessel::av::Asset& asset);

void transcode(const std::filesystem::path& source, const std::filesystem::path& output,
               int64_t startTimeMilliseconds, int64_t durationMilliseconds, bool includeAudio,
               int64_t canvasWidth, int64_t canvasHeight, double cropScale,
               std::stop_token stop);

// TESSEL_FFMPEG_PATH when it names an executable file, else "ffmpeg" beside the running
// executable. Throws VIDEO_TRANSCODER_UNAVAILABLE texts::kConverterMissing when neither is usable.
std::filesystem::path converterExecutablePath();

// 1920, or 3840 when the canvas's long side times the zoom (capped at 3) exceeds 1920.
int maximumIntermediateEdge(int64_t canvasWidth, int64_t canvasHeight, double cropScale);

// The ffmpeg arguments (without the program) for one conversion.
std::vector<std::string> converterArguments(const std::filesystem::path& source,
                                            const std::filesystem::path& output,
                                            int64_t startTimeMilliseconds,
                                            int64_t durationMilliseconds, bool includeAudio,
                                            int maximumEdge);

}  // namespace CompatibilityTranscoder
}  // namespace kestrel
