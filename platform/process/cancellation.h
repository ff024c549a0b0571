// Cancellation, one vocabulary for every layer: a std::stop_source stops, the work holds a
// std::stop_token and polls it (or hands it on), and a std::stop_callback runs an action at
// the stop, on the stopping thread, so it must be short. This header adds the two things
// the standard leaves out: a stop source that is the child of another token (a job under the
// service, a reader under a preview), and a wait that wakes the moment a token stops, so a
// waiting loop needs no poll interval.
//
// Thread safety: as std::stop_source and std::stop_token (any thread, any time).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tessel {

// A stop source that also stops when its parent token does (at once when the parent has
// already stopped). Stopping the child never stops the parent. It stays put: the link to
// the parent lives inside it.
class ChildStopSource {
 public:
  explicit ChildStopSource(std::stop_token parent = {}) : link_(std::move(parent), Forward{source_}) {}
  ChildStopSource(const ChildStopSource&) = delete;
  ChildStopSource& operator=(const ChildStopSource&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // A handle on the same stop, for a party that may outlive this object.
  std::stop_source source() const { return source_; }
  bool stopRequested() const { return source_.stop_requested(); }
  void requestStop() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };
  std::stop_source source_;  // made before the link, which may fire in its constructor
  std::stop_callback<Forward> link_;
};

// Blocks until `token` stops or `timeout` passes; true when it stopped.
template <class Rep, class Period>
bool waitForStop(const std::stop_token& token, std::chrono::duration<Rep, Period> timeout) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return woken.wait_for(lock, token, timeout, [&] { return token.stop_requested(); });
}

// Blocks until `token` stops; a token that can never stop would block for ever, so that
// returns at once.
inline void waitForStop(const std::stop_token& token) {
  if (!token.stop_possible()) return;
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, token, [&] { return token.stop_requested(); });
}

}  // namespace tessel
