/*
 * Runs the polling loop on timer_ while other threads call markActivity and finish. lock_ guards
 * lastActivity_ and finished_, which both sides touch; started_ is written once, before the thread
 * exists, and needs no guard.
 */
#include "core/engine/render-watchdog.h"

namespace tessel::core {

RenderWatchdog::RenderWatchdog(std::shared_ptr<RenderCancellation> cancellation, WatchdogLimits limits)
    : cancellation_(std::move(cancellation)), limits_(limits) {
  started_ = std::chrono::steady_clock::now();
  lastActivity_ = std::chrono::steady_clock::now();
  // Started last, since run reads both timestamps.
  timer_ = std::thread([this] { run(); });
}

RenderWatchdog::~RenderWatchdog() { finish(); }

void RenderWatchdog::markActivity() {
  std::lock_guard guard(lock_);
  lastActivity_ = std::chrono::steady_clock::now();
}

void RenderWatchdog::finish() {
  {
    std::lock_guard guard(lock_);
    finished_ = true;
  }
  wake_.notify_all();
  // A cancel handler may reach here on the timer thread, which cannot join itself.
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

void RenderWatchdog::run() {
  auto next = std::chrono::steady_clock::now() + limits_.pollInterval;
  std::unique_lock guard(lock_);
  for (;;) {
    if (wake_.wait_until(guard, next, [this] { return finished_; })) return;
    // Stepping from the previous deadline, not from now, keeps ticks from drifting.
    next += limits_.pollInterval;
    const auto now = std::chrono::steady_clock::now();
    const bool idle = now - lastActivity_ >= limits_.idleTimeout;
    const bool overdue = now - started_ >= limits_.totalTimeout;
    if (idle || overdue) {
      // Never call into the token while holding the lock: its handlers may report progress.
      guard.unlock();
      cancellation_->cancel(RenderCancellation::Reason::timedOut);
      guard.lock();
    }
  }
}

}  // namespace tessel::core
