// The clock movie: a tiny black H.264 movie whose frames set the timing of a render's
// composition (so a project of photos alone still has a time line).
//
// 16 × 16 pixels at 32 kbit/s, frames at i / frameRate for i below ceil(durationMs ×
// frameRate / 1000). A file already at the path is written over in place (a lock held on
// it stays). The token is checked before every frame; a stop fails with its error. On
// failure the caller removes the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>

#include "core/model/render-cancellation.h"

namespace tessel::core {

void makeClockVideo(const std::filesystem::path& path, std::int64_t durationMs, int frameRate,
                    const std::shared_ptr<RenderCancellation>& cancellation, std::stop_token task = {});

}  // namespace tessel::core
