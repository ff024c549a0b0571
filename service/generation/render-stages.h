// The stages of the service's render, as the page sees them (core/model/render-stage.h): a
// step reports its own 0–1 and its stage places that in the whole run, so the run's
// fractions are written here and nowhere else.
//
// Photos road: requestingPhotoPermission, then the generation (inspecting, transcoding,
// rendering, writingMetadata, validating), saving, completed. Folder road: the generation,
// exportingFiles, completed. validateOnly: the generation alone.
#pragma once

#include "core/model/render-stage.h"
#include "service/runtime/handler.h"

namespace kestrel::RenderStages {

using Stage = tessel::core::RenderStage;

inline constexpr Stage requestingPhotoPermission{"requestingPhotoPermission", 0.02};
inline constexpr Stage inspecting{"inspecting", 0.03};
inline constexpr Stage transcoding{"transcoding", 0.08, 0.17};
inline constexpr Stage rendering{"rendering", 0.25, 0.4};
inline constexpr Stage writingMetadata{"writingMetadata", 0.68};
inline constexpr Stage validating{"validating", 0.75};
inline constexpr Stage saving{"saving", 0.88};
inline constexpr Stage exportingFiles{"exportingFiles", 0.88};
inline constexpr Stage completed{"completed", 1.0};

// One progress line of `stage`, `done` of its own way through.
inline void report(const RequestContext& context, const Stage& stage, double done = 0) {
  context.progress(stage.name, stage.at(done));
}

}  // namespace kestrel::RenderStages
