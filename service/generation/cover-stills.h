// The clips' cover pictures as the movie render decodes them, so the cover photo need not
// decode the sources a second time. The render hands each clip's picture over from its
// layer's thread; the cover takes them, waiting until the render has decoded past them or
// has ended. A clip whose picture never comes (a chosen cover photo, a layer the render
// could not be sure of) is left to the cover's own decode.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/av/composition.h"
#include "service/runtime/render-project.h"

namespace kestrel {

class CoverStills {
 public:
  explicit CoverStills(std::size_t clips) : frames_(clips) {}

  void put(std::size_t clip, tessel::av::HeldFrame frame);
  // The render has read its last picture or ended, however: nothing more comes.
  void close();
  // Until close() or `stop`; false when stopped.
  bool waitClosed(std::stop_token stop);
  // The clip's picture when the render gave it; nothing once the render ended without it or
  // `stop` stopped (the wait wakes at once).
  std::optional<tessel::av::HeldFrame> take(std::size_t clip, std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::optional<tessel::av::HeldFrame>> frames_;
  bool closed_ = false;
};

// The moment of a clip's source (ms) its cover shows: its cover time from the clip's start,
// within the source.
int64_t coverMoment(const RenderProject::Clip& clip);

}  // namespace kestrel
