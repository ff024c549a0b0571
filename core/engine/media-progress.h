// Progress of one render: stage names with an overall fraction that never falls.
//
// Every stage of a render reports through one MonotonicMediaProgress, which holds the
// fraction up (a lower, NaN or infinite fraction repeats the last one), caps it at 1 and
// passes each report on exactly once, one at a time, with its own stage name. The sink runs
// under the forwarder's lock, so a sink must not report into the same render.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace tessel::core {

struct MediaProgress {
  std::string stage;
  double fraction = 0;
  friend bool operator==(const MediaProgress&, const MediaProgress&) = default;
};

using ProgressSink = std::function<void(const MediaProgress&)>;

class MonotonicMediaProgress {
 public:
  explicit MonotonicMediaProgress(ProgressSink sink) : sink_(std::move(sink)) {}
  void send(const MediaProgress& progress);
  void send(std::string stage, double fraction) { send(MediaProgress{std::move(stage), fraction}); }

 private:
  std::mutex lock_;
  double lastFraction_ = 0;
  ProgressSink sink_;
};

}  // namespace tessel::core
