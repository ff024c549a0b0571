// A cancellation token for long media work (rendering, frame reading, the Live Photo
// pair check).
//
// One party stops the token with a reason; the work polls `check()` between steps and
// registers handlers that abort whatever platform operation is in flight. The first
// reason wins and decides what the work reports: a plain cancellation for a user stop,
// a user-facing failure text for a timeout or an expired background time.
//
// Thread safety: every operation may be called from any thread at any time. The lock is
// held only to read or write the reason and the handler table, never while a handler
// runs, so a handler may call back into the token. Handlers never run on the caller's
// thread: each batch runs on a thread of its own, and each handler runs at most once
// (exactly once when it is registered, not removed, and the token is stopped, also when
// it is registered after the stop). Handlers still stored when the token is destroyed
// are dropped without running. Share one token by std::shared_ptr.
//
// "The current task is cancelled" is the caller's std::stop_token: pass the stop token
// of the work that asks (an empty token never stops).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace tessel::core {

// Thrown by `check()` for a user stop or a cancelled task: a plain cancellation, not a failure.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

class RenderCancellation final {
 public:
  enum class Reason { user, timedOut, backgroundExpired };
  using Handler = std::function<void()>;
  // Fresh for every registration within the process; never reused.
  using HandlerId = std::uint64_t;

  RenderCancellation() = default;
  RenderCancellation(const RenderCancellation&) = delete;
  RenderCancellation& operator=(const RenderCancellation&) = delete;

  // Registers `handler` and returns its id. On a stopped token nothing is stored and
  // the handler is run asynchronously at once.
  HandlerId onCancel(Handler handler);
  // Drops the handler stored under `id` without running it; unknown ids are ignored.
  void removeHandler(HandlerId id);
  // Stops the token; only the first call has any effect. Runs the stored handlers
  // asynchronously, one after the other, in unspecified order.
  void cancel(Reason reason);

  std::optional<Reason> reason() const;
  // The user text of the stop reason: none while running and for `user`.
  std::optional<std::string> failureMessage() const;
  bool isCancelled(std::stop_token task = {}) const;
  // Stops with the token (whatever the reason), for platform work that takes a stop token.
  std::stop_token token() const { return stop_.get_token(); }
  // Returns while the work may go on. Throws TesselCoreError::renderFailed with the
  // failure text for timedOut and backgroundExpired, CancellationError for a user stop
  // or a stopped `task`.
  void check(std::stop_token task = {}) const;

  // The failure text of a reason, if it has one.
  static std::optional<std::string> failureMessage(Reason reason);

 private:
  mutable std::mutex lock_;
  std::optional<Reason> stopReason_;
  std::map<HandlerId, Handler> handlers_;
  std::stop_source stop_;
};

}  // namespace tessel::core
