#include "core/model/render-cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/model/core-error.h"

using tessel::core::CancellationError;
using tessel::core::RenderCancellation;
using tessel::core::TesselCoreError;
using Reason = RenderCancellation::Reason;

namespace {

// Counts handler runs and lets a test wait for an expected number of them. The wait's
// bound only keeps a broken build from hanging the suite; it asserts nothing about speed.
class RunCounter {
 public:
  void hit() {
    std::lock_guard guard(mutex_);
    ++runs_;
    changed_.notify_all();
  }
  bool waitFor(int expected) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return runs_ >= expected; });
  }
  int runs() {
    std::lock_guard guard(mutex_);
    return runs_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int runs_ = 0;
};

}  // namespace

TEST(RenderCancellation, RunningTokenHasNoReasonAndPasses) {
  RenderCancellation token;
  EXPECT_FALSE(token.reason());
  EXPECT_FALSE(token.failureMessage());
  EXPECT_FALSE(token.isCancelled());
  EXPECT_FALSE(token.token().stop_requested());
  EXPECT_NO_THROW(token.check());
}

TEST(RenderCancellation, ReasonsMapToTheirFailureTexts) {
  struct Case {
    Reason reason;
    const char* text;  // nullptr: a plain cancellation
  };
  const Case cases[] = {
      {Reason::user, nullptr},
      {Reason::timedOut, "生成等待超时，请重试或降低画质。"},
      {Reason::backgroundExpired, "生成因后台时间不足而中断，请保持 App 在前台后重试。"},
  };
  for (const auto& c : cases) {
    RenderCancellation token;
    token.cancel(c.reason);
    EXPECT_EQ(token.reason(), c.reason);
    EXPECT_TRUE(token.isCancelled());
    // Every reason stops the token handed to platform work (an encoder's flush).
    EXPECT_TRUE(token.token().stop_requested());
    if (c.text) {
      EXPECT_EQ(token.failureMessage(), c.text);
      try {
        token.check();
        FAIL() << "check passed on a stopped token";
      } catch (const TesselCoreError& e) {
        EXPECT_EQ(e, TesselCoreError::renderFailed(c.text));
        EXPECT_STREQ(e.what(), c.text);
      }
    } else {
      EXPECT_FALSE(token.failureMessage());
      EXPECT_THROW(token.check(), CancellationError);
    }
  }
}

TEST(RenderCancellation, FirstReasonWins) {
  RenderCancellation token;
  token.cancel(Reason::timedOut);
  token.cancel(Reason::user);
  token.cancel(Reason::backgroundExpired);
  EXPECT_EQ(token.reason(), Reason::timedOut);
  EXPECT_THROW(token.check(), TesselCoreError);
}

TEST(RenderCancellation, CancelledTaskStopsARunningToken) {
  RenderCancellation token;
  std::stop_source task;
  EXPECT_FALSE(token.isCancelled(task.get_token()));
  task.request_stop();
  EXPECT_TRUE(token.isCancelled(task.get_token()));
  EXPECT_THROW(token.check(task.get_token()), CancellationError);
  EXPECT_FALSE(token.reason());
  EXPECT_FALSE(token.failureMessage());
  // The token itself is still running for work that was not cancelled.
  EXPECT_NO_THROW(token.check());
}

TEST(RenderCancellation, HandlerRunsOnceOffTheCallersThread) {
  auto token = std::make_shared<RenderCancellation>();
  RunCounter counter;
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  std::mutex ranOnMutex;
  token->onCancel([&] {
    {
      std::lock_guard guard(ranOnMutex);
      ranOn = std::this_thread::get_id();
    }
    runs.fetch_add(1);
    counter.hit();
  });
  token->cancel(Reason::user);
  token->cancel(Reason::timedOut);
  ASSERT_TRUE(counter.waitFor(1));
  {
    std::lock_guard guard(ranOnMutex);
    EXPECT_NE(ranOn, std::this_thread::get_id());
  }
  // A later handler is a marker: once it has run, the second cancel had its chance too.
  token->onCancel([&] { counter.hit(); });
  ASSERT_TRUE(counter.waitFor(2));
  EXPECT_EQ(runs.load(), 1);
}

TEST(RenderCancellation, HandlerRegisteredAfterStopStillRunsOnce) {
  RenderCancellation token;
  token.cancel(Reason::user);
  RunCounter counter;
  const auto id = token.onCancel([&] { counter.hit(); });
  ASSERT_TRUE(counter.waitFor(1));
  token.removeHandler(id);  // nothing stored under it: changes nothing
  const auto other = token.onCancel([&] { counter.hit(); });
  EXPECT_NE(id, other);
  ASSERT_TRUE(counter.waitFor(2));
  EXPECT_EQ(counter.runs(), 2);
}

TEST(RenderCancellation, RemovedHandlerNeverRuns) {
  RenderCancellation token;
  RunCounter counter;
  std::atomic<int> removedRuns{0};
  const auto id = token.onCancel([&] { removedRuns.fetch_add(1); });
  token.onCancel([&] { counter.hit(); });
  token.removeHandler(id);
  token.removeHandler(id);
  token.removeHandler(9999999);
  token.cancel(Reason::user);
  // Both stored handlers run in one batch, so once the kept one has run the batch is done.
  ASSERT_TRUE(counter.waitFor(1));
  EXPECT_EQ(removedRuns.load(), 0);
}

TEST(RenderCancellation, HandlersMayCallBackIntoTheToken) {
  auto token = std::make_shared<RenderCancellation>();
  RunCounter counter;
  std::atomic<bool> sawReason{false};
  token->onCancel([&, token] {
    sawReason = token->reason() == Reason::backgroundExpired && token->isCancelled();
    token->cancel(Reason::user);
    token->removeHandler(1);
    token->onCancel([&] { counter.hit(); });  // registered after the stop: runs on its own
    counter.hit();
  });
  token->cancel(Reason::backgroundExpired);
  ASSERT_TRUE(counter.waitFor(2));
  EXPECT_TRUE(sawReason.load());
  EXPECT_EQ(token->reason(), Reason::backgroundExpired);
}

TEST(RenderCancellation, ThrowingHandlerDoesNotStopTheOthers) {
  RenderCancellation token;
  RunCounter counter;
  for (int i = 0; i < 4; ++i) {
    token.onCancel([&, i] {
      counter.hit();
      if (i % 2 == 0) throw std::runtime_error("handler failed");
    });
  }
  token.cancel(Reason::user);
  ASSERT_TRUE(counter.waitFor(4));
}

TEST(RenderCancellation, DestroyedTokenDropsStoredHandlers) {
  int runs = 0;
  {
    RenderCancellation token;
    token.onCancel([&] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
}

TEST(RenderCancellation, ConcurrentCancelsAndRegistrationsRunEveryHandlerExactlyOnce) {
  constexpr int kRounds = 20;
  constexpr int kRegistrars = 6;
  constexpr int kPerRegistrar = 40;
  constexpr int kCancellers = 4;
  for (int round = 0; round < kRounds; ++round) {
    auto token = std::make_shared<RenderCancellation>();
    const int total = kRegistrars * kPerRegistrar;
    auto runs = std::make_shared<std::vector<std::atomic<int>>>(total);
    RunCounter counter;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < kRegistrars; ++r) {
      threads.emplace_back([&, r] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerRegistrar; ++i) {
          const int slot = r * kPerRegistrar + i;
          token->onCancel([runs, slot, &counter] {
            (*runs)[slot].fetch_add(1);
            counter.hit();
          });
          // Some registrations are removed again; they are registered anew right away so
          // every slot still expects one run.
          if (i % 7 == 3) {
            const auto id = token->onCancel([runs, slot] { (*runs)[slot].fetch_add(100); });
            token->removeHandler(id);
          }
        }
      });
    }
    std::vector<Reason> firstSeen(kCancellers);
    for (int c = 0; c < kCancellers; ++c) {
      threads.emplace_back([&, c] {
        while (!go.load()) std::this_thread::yield();
        token->cancel(static_cast<Reason>(c % 3));
        firstSeen[c] = *token->reason();
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(counter.waitFor(total));
    const Reason winner = *token->reason();
    for (Reason seen : firstSeen) EXPECT_EQ(seen, winner);
    // A removal that raced with the stop may have lost: then the removed handler ran (+100).
    // Every handler that was not removed ran exactly once.
    for (int slot = 0; slot < total; ++slot) EXPECT_EQ((*runs)[slot].load() % 100, 1) << "slot " << slot;
  }
}
