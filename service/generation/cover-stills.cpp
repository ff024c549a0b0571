/*
 * Hands decoded frames from one thread to another through one slot per clip, under a single mutex.
 * Waiters for different clips share one condition variable, so each change wakes them all.
 */
#include "service/generation/cover-stills.h"

#include <algorithm>

namespace kestrel {

void CoverStills::put(std::size_t clip, tessel::av::HeldFrame frame) {
  std::lock_guard lock(mutex_);
  if (clip < frames_.size()) frames_[clip] = std::move(frame);
  changed_.notify_all();
}

void CoverStills::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool CoverStills::waitClosed(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return changed_.wait(lock, stop, [&] { return closed_; });
}

std::optional<tessel::av::HeldFrame> CoverStills::take(std::size_t clip, std::stop_token stop) {
  if (clip >= frames_.size()) return std::nullopt;
  std::unique_lock lock(mutex_);
  if (!changed_.wait(lock, stop, [&] { return frames_[clip] || closed_; }) || !frames_[clip]) return std::nullopt;
  std::optional<tessel::av::HeldFrame> frame = std::move(frames_[clip]);
  // A moved-from optional still holds a value; without the reset a second take would return an
  // emptied frame.
  frames_[clip].reset();
  return frame;
}

int64_t coverMoment(const RenderProject::Clip& clip) {
  // With start 2000, source length 5000 and cover time 4000, the offset is capped at 2999, giving
  // 4999.
  return clip.startTimeMs + std::min(clip.coverTimeMs, std::max<int64_t>(clip.sourceDurationMs - clip.startTimeMs - 1, 0));
}

}  // namespace kestrel
