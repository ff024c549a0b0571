#include "service/generation/cover-stills.h"

#include <algorithm>
#include <chrono>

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

std::optional<tessel::av::HeldFrame> CoverStills::take(std::size_t clip, const std::function<void()>& checkpoint) {
  if (clip >= frames_.size()) return std::nullopt;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (frames_[clip]) {
      std::optional<tessel::av::HeldFrame> frame = std::move(frames_[clip]);
      frames_[clip].reset();
      return frame;
    }
    if (closed_) return std::nullopt;
    // Woken now and then to look for a cancel.
    changed_.wait_for(lock, std::chrono::milliseconds(50));
    if (checkpoint) {
      lock.unlock();
      checkpoint();
      lock.lock();
    }
  }
}

int64_t coverMoment(const RenderProject::Clip& clip) {
  return clip.startTimeMs + std::min(clip.coverTimeMs, std::max<int64_t>(clip.sourceDurationMs - clip.startTimeMs - 1, 0));
}

}  // namespace kestrel
