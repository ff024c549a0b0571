// Progress of one render: stage names with an overall fraction that never falls.
//
// Every stage of a render reports through one MonotonicMediaProgress, which holds the
// fraction up (a lower, NaN or infinite fraction repeats the last one), caps it at 1 and
// passes each report on exactly once, one at a time, with its own stage name. The sink runs
// under the forwarder's lock, so a sink must not report into the same render.
//
// A step that reports nothing while it runs for long (writing a large cover, an encoder's
// flush) runs under whileWorking(): the render's heartbeat then tells its watchdog, not the
// caller, that the process is at work (work-heartbeat.h).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/engine/work-heartbeat.h"
#include "core/model/render-stage.h"

namespace tessel::core {

// The stages of the engine's roads in the order they are reported. "preparing" comes in
// three steps: the project checked, its sources' ranges known, then each slot laid out.
namespace engineStages {
inline constexpr RenderStage checked{"preparing", 0.01};
inline constexpr RenderStage sourcesKnown{"preparing", 0.02};
inline constexpr RenderStage layingOut{"preparing", 0.04, 0.16};
inline constexpr RenderStage rendering{"rendering", 0.22, 0.66};
inline constexpr RenderStage finalizing{"finalizing", 0.90};
inline constexpr RenderStage cover{"cover", 0.94};
inline constexpr RenderStage validating{"validating", 0.98};
inline constexpr RenderStage completed{"completed", 1.0};
// A lock-screen wallpaper renders and finalizes its own movie, packages it, then goes on
// with the cover, validating and completed above.
inline constexpr RenderStage wallpaperRendering{"rendering", 0.2, 0.65};
inline constexpr RenderStage wallpaperFinalizing{"finalizing", 0.86};
inline constexpr RenderStage packaging{"packaging", 0.88};
}  // namespace engineStages

struct MediaProgress {
  std::string stage;
  double fraction = 0;
  friend bool operator==(const MediaProgress&, const MediaProgress&) = default;
};

using ProgressSink = std::function<void(const MediaProgress&)>;

// Where a render's heartbeat goes (its watchdog's activity), and how often it is looked for.
struct Heartbeat {
  std::function<void()> beat;
  std::chrono::milliseconds interval{1'000};
};

class MonotonicMediaProgress {
 public:
  explicit MonotonicMediaProgress(ProgressSink sink, Heartbeat heartbeat = {})
      : sink_(std::move(sink)), heartbeat_(std::move(heartbeat)) {}
  void send(const MediaProgress& progress);
  void send(std::string stage, double fraction) { send(MediaProgress{std::move(stage), fraction}); }
  // `stage`, `done` (0–1) of its own way through.
  void send(const RenderStage& stage, double done = 0) { send(std::string(stage.name), stage.at(done)); }
  // Beats the heartbeat while the returned object lives and the process is at work.
  [[nodiscard]] WorkHeartbeat whileWorking() const { return WorkHeartbeat(heartbeat_.beat, heartbeat_.interval); }

 private:
  std::mutex lock_;
  double lastFraction_ = 0;
  ProgressSink sink_;
  Heartbeat heartbeat_;
};

}  // namespace tessel::core
