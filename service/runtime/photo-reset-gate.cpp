/*
 * Passes the turn straight from finishTurn() to the oldest queued ticket; running_ stays true
 * through the handover, so a newcomer cannot slip in between.
 */
#include "service/runtime/photo-reset-gate.h"

#include <algorithm>

#include "service/runtime/waiting.h"

namespace kestrel {

bool PhotoResetGate::waitTurn(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (!running_ && waiters_.empty()) {
    running_ = true;
    return true;
  }
  std::uint64_t ticket = nextTicket_++;
  waiters_.push_back(ticket);
  lock.unlock();
  const WaitingScope waiting;
  lock.lock();
  // The condition is checked once more at a stop, so a turn already granted is still taken; false
  // means the ticket is still queued.
  bool mine = changed_.wait(lock, stop, [&] { return granted_ == ticket; });
  if (mine) {
    granted_.reset();
    return true;
  }
  // Stopped before the turn came: leave the queue so the turn is never handed to us.
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
  return false;
}

void PhotoResetGate::finishTurn() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    running_ = false;
    return;
  }
  granted_ = waiters_.front();
  waiters_.pop_front();
  changed_.notify_all();
}

std::size_t PhotoResetGate::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace kestrel
