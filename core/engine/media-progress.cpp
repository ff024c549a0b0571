/*
 * Raises each fraction to at least the last one sent, so 0.3 after 0.5 goes out as 0.5 under its
 * own stage.
 */
#include "core/engine/media-progress.h"

#include <algorithm>
#include <cmath>

namespace tessel::core {

void MonotonicMediaProgress::send(const MediaProgress& progress) {
  std::lock_guard guard(lock_);
  const double candidate = std::isfinite(progress.fraction) ? progress.fraction : lastFraction_;
  lastFraction_ = std::min(std::max(lastFraction_, candidate), 1.0);
  if (sink_) sink_(MediaProgress{progress.stage, lastFraction_});
}

}  // namespace tessel::core
