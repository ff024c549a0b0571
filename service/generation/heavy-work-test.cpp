// Waiting for a heavy-work slot: a cancelled waiter leaves the queue when its stop comes,
// and the waiter behind it gets the next slot given back.
#include "service/generation/heavy-work.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "service/runtime/service-error.h"
#include "service/runtime/waiting.h"

namespace kestrel {
namespace {

// A waiter on a thread of its own. `queued` is ready once it waits in the queue (the slot's
// wait opens its waiting scope only after taking its place); `gotSlot` says how it ended.
struct Waiter {
  struct Host : WaitingScope::Host {
    std::promise<void> entered;
    bool beginWait() override {
      entered.set_value();
      return false;
    }
    void endWait() override {}
  };

  std::stop_source stop;
  std::promise<void> entered;
  std::future<void> queued = entered.get_future();
  std::future<bool> gotSlot;
  std::thread thread;

  Waiter() {
    std::promise<bool> outcome;
    gotSlot = outcome.get_future();
    thread = std::thread([this, outcome = std::move(outcome)]() mutable {
      Host host;
      host.entered = std::move(entered);
      WaitingScope::setHost(&host);
      try {
        const HeavyWorkSlot slot(stop.get_token());
        outcome.set_value(true);
      } catch (const ServiceError& e) {
        EXPECT_EQ(e, ServiceError::taskCancelled());
        outcome.set_value(false);
      }
      WaitingScope::setHost(nullptr);
    });
    queued.wait();
  }
  ~Waiter() { thread.join(); }
};

TEST(HeavyWorkSlot, ACancelledWaiterLeavesTheQueueAndTheOneBehindItGetsTheSlot) {
  std::vector<std::unique_ptr<HeavyWorkSlot>> held;
  for (std::size_t i = 0; i < heavyWorkLimit(); ++i) held.push_back(std::make_unique<HeavyWorkSlot>(std::stop_token{}));
  Waiter first;
  Waiter second;

  first.stop.request_stop();
  EXPECT_FALSE(first.gotSlot.get()) << "a cancel ends the wait while every slot is taken";

  held.pop_back();
  EXPECT_TRUE(second.gotSlot.get()) << "the cancelled waiter in front no longer holds up the queue";
}

}  // namespace
}  // namespace kestrel
