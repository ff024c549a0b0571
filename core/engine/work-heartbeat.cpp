#include "core/engine/work-heartbeat.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace tessel::core {
namespace {

std::chrono::nanoseconds processorTimeUsed() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

WorkHeartbeat::WorkHeartbeat(std::function<void()> beat, std::chrono::milliseconds interval, double minimumShare) {
  if (!beat) return;
  interval = std::max(interval, std::chrono::milliseconds(1));
  thread_ = std::jthread([beat = std::move(beat), interval, minimumShare](std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    auto lastLook = std::chrono::steady_clock::now();
    auto lastUsed = processorTimeUsed();
    while (!wake.wait_for(guard, stop, interval, [&stop] { return stop.stop_requested(); })) {
      const auto now = std::chrono::steady_clock::now();
      const auto used = processorTimeUsed();
      // Measured against the time that really passed: a look that came late is no busier.
      using Seconds = std::chrono::duration<double>;
      const bool working = Seconds(used - lastUsed).count() >= minimumShare * Seconds(now - lastLook).count();
      lastLook = now;
      lastUsed = used;
      if (working) beat();
    }
  });
}

WorkHeartbeat::~WorkHeartbeat() = default;  // the jthread asks its thread to stop and joins it

}  // namespace tessel::core
