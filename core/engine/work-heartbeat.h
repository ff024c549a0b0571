// Tells a render's watchdog that a long step with no progress of its own (a library call that
// encodes or decodes a large picture, an encoder's flush) is still at work.
//
// While a WorkHeartbeat lives, a thread of its own looks every `interval` at the processor time
// the process used since its last look, and calls `beat` when that was at least `minimumShare`
// of one processor. A step that only waits (a lock never released, a read that never returns)
// uses next to none (the watching threads' own wake-ups), so it gets no beat and the watchdog's
// idle limit still stops it; a thread that merely waited for the step would beat forever. A
// working step gets its beats even where it has only a small share of a busy machine. The
// processor time is the whole process's: the engine's command runs one render per process,
// and a host that runs several at once still has the watchdog's total limit. Destruction stops
// the thread and waits for it; `beat` is never called after that.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tessel::core {

class WorkHeartbeat {
 public:
  static constexpr double kMinimumShare = 0.05;

  WorkHeartbeat(std::function<void()> beat, std::chrono::milliseconds interval, double minimumShare = kMinimumShare);
  ~WorkHeartbeat();
  WorkHeartbeat(const WorkHeartbeat&) = delete;
  WorkHeartbeat& operator=(const WorkHeartbeat&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace tessel::core
