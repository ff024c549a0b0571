// PhotoResetGate: lets one Photos-permission reset run at a time and queues the
// others in the order they asked for their turn.
//
// Thread-safe. waitTurn() blocks the calling request's thread until it holds the
// turn; the holder must call finishTurn() on every exit, which hands the turn to the
// oldest waiter. Use PhotoResetGate::Turn to get both by construction.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kestrel {

class PhotoResetGate {
 public:
  // Blocks until the caller holds the turn. Returns false, without the turn, when
  // `stop` is requested first (the service is shutting down).
  bool waitTurn(std::stop_token stop = {});
  void finishTurn();

  // How many requests are queued for the turn right now (for diagnostics and tests).
  std::size_t waiting();

  // Holds the turn for its lifetime. held() is false when the wait was stopped.
  class Turn {
   public:
    explicit Turn(PhotoResetGate& gate, std::stop_token stop = {}) : gate_(gate), held_(gate.waitTurn(stop)) {}
    ~Turn() {
      if (held_) gate_.finishTurn();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    bool held() const { return held_; }

   private:
    PhotoResetGate& gate_;
    bool held_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool running_ = false;
  std::deque<std::uint64_t> waiters_;  // tickets, oldest first
  std::optional<std::uint64_t> granted_;  // the waiter the turn was handed to
  std::uint64_t nextTicket_ = 0;
};

}  // namespace kestrel
