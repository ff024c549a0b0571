// Stops a render that stops reporting progress, or that runs too long.
//
// The watchdog polls on a thread of its own: when no activity was marked for `idleTimeout`,
// or `totalTimeout` has passed since it was made, it cancels the render's token with the
// reason timedOut (again on every later tick; the token keeps the first reason). Times are
// read from the monotonic clock. `finish` (or destruction) ends watching and joins the
// thread; a tick after it does nothing. The token is held by shared ownership, so a late
// tick never reaches a destroyed one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/model/render-cancellation.h"

namespace tessel::core {

struct WatchdogLimits {
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds totalTimeout{300'000};
  std::chrono::milliseconds pollInterval{1'000};
};

class RenderWatchdog {
 public:
  RenderWatchdog(std::shared_ptr<RenderCancellation> cancellation, WatchdogLimits limits = {});
  ~RenderWatchdog();
  RenderWatchdog(const RenderWatchdog&) = delete;
  RenderWatchdog& operator=(const RenderWatchdog&) = delete;

  void markActivity();
  void finish();

 private:
  void run();

  std::shared_ptr<RenderCancellation> cancellation_;
  WatchdogLimits limits_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point lastActivity_;
  bool finished_ = false;
  std::thread timer_;
};

}  // namespace tessel::core
