// The heavy-work queue's rules: which job runs next, jobs of one key apart, background work
// pausing while foreground work runs, a stopped job withdrawn instead of run, the end of
// input, and the bound on threads.
#include "service/runtime/heavy-work-queue.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
constexpr auto foreground = HeavyWorkPriority::foreground;
constexpr auto background = HeavyWorkPriority::background;

// Jobs that write down what happened to them, in order; a held job runs until let go.
class Jobs {
 public:
  // Its work holds something (a render's claim on its project id, say) that must be let go
  // by the time it is answered.
  HeavyWorkQueue::Job make(std::string name, HeavyWorkPriority priority = background, std::string key = {},
                           std::stop_token stop = {}) {
    auto holds = std::make_shared<int>(0);
    return {priority, std::move(key), std::move(stop), [this, name, holds] { note(name); },
            [this, name, held = std::weak_ptr<int>(holds)] {
              EXPECT_TRUE(held.expired()) << name << ": answered while its work still held on";
              note("withdrawn " + name);
            }};
  }

  // A job that says it started, then runs until release().
  HeavyWorkQueue::Job held(std::string name, std::string key = {}, HeavyWorkPriority priority = foreground) {
    auto started = std::make_shared<std::promise<void>>();
    startedHeld_ = started->get_future();
    return {priority, std::move(key), {},
            [this, name, started, go = released_] {
              started->set_value();
              go.wait();
              note(name);
            },
            [] {}};
  }
  void waitHeldStarted() { startedHeld_.wait(); }
  void release() { release_.set_value(); }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until `count` things happened.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 60s, [&] { return seen_.size() >= count; })) << seen_.size();
    return seen_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::future<void> startedHeld_;
};

TEST(HeavyWorkQueueTest, ForegroundJobsGoFirstAndEachPriorityInArrivalOrder) {
  Jobs jobs;
  HeavyWorkQueue queue(1);
  queue.submit(jobs.held("held"));
  jobs.waitHeldStarted();
  for (const auto& [name, priority] : {std::pair{"b1", background}, std::pair{"f1", foreground},
                                       std::pair{"b2", background}, std::pair{"f2", foreground}}) {
    queue.submit(jobs.make(name, priority));
  }
  jobs.release();
  EXPECT_EQ(jobs.waitFor(5), (std::vector<std::string>{"held", "f1", "f2", "b1", "b2"}));
}

// Jobs start in the order they were asked for, not the order their requests' handlers handed
// them over; background work asked for after a request that holds its place waits until that
// request has handed over its job, or has released its place needing none.
TEST(HeavyWorkQueueTest, JobsStartInTheOrderTheyWereAskedFor) {
  Jobs jobs;
  HeavyWorkQueue queue(1);
  const auto job = [&](std::string name, std::uint64_t order, HeavyWorkPriority priority = background) {
    HeavyWorkQueue::Job made = jobs.make(std::move(name), priority);
    made.order = order;
    return made;
  };
  for (std::uint64_t order = 1; order <= 6; ++order) queue.holdPlace(order);
  queue.submit(job("copy 4", 4));
  queue.submit(job("copy 2", 2));
  queue.submit(job("copy 6", 6));
  queue.releasePlace(3);  // answered without a copy
  queue.submit(job("copy 1", 1));
  EXPECT_EQ(jobs.waitFor(3), (std::vector<std::string>{"copy 1", "copy 2", "copy 4"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(jobs.seen().size(), 3u) << "a copy passed a place held before it";
  queue.releasePlace(5);
  EXPECT_EQ(jobs.waitFor(4), (std::vector<std::string>{"copy 1", "copy 2", "copy 4", "copy 6"}));
  queue.releasePlace(7);  // held by no one: nothing changes

  // Foreground work neither waits for places nor jumps its own order.
  queue.submit(jobs.held("held"));
  jobs.waitHeldStarted();
  queue.holdPlace(8);
  queue.submit(job("render 10", 10, foreground));
  queue.submit(job("render 9", 9, foreground));
  jobs.release();
  EXPECT_EQ(jobs.waitFor(7), (std::vector<std::string>{"copy 1", "copy 2", "copy 4", "copy 6", "held", "render 9", "render 10"}));
}

// Background work, and whatever threads it starts, runs at the lowest priority of ordinary
// work; foreground work keeps the priority it was given.
TEST(HeavyWorkQueueTest, BackgroundWorkRunsAtTheLowestPriorityAndForegroundWorkDoesNot) {
  HeavyWorkQueue queue(2);
  const int normal = ::sched_getscheduler(0);
  struct Seen {
    int policy = -1, startedPolicy = -1;
  };
  for (const auto& [priority, policy] : {std::pair{background, SCHED_BATCH}, std::pair{foreground, normal}}) {
    SCOPED_TRACE(priority == background ? "background" : "foreground");
    std::promise<Seen> seen;
    queue.submit({priority, {}, {},
                  [&] {
                    Seen s;
                    s.policy = ::sched_getscheduler(0);
                    std::thread([&] { s.startedPolicy = ::sched_getscheduler(0); }).join();
                    seen.set_value(s);
                  },
                  [] {}});
    const Seen s = seen.get_future().get();
    EXPECT_EQ(s.policy, policy);
    EXPECT_EQ(s.startedPolicy, policy) << "a thread the work starts";
  }
}

TEST(HeavyWorkQueueTest, AJobWaitsWhileOneOfItsKeyRunsAndLaterJobsPassIt) {
  Jobs jobs;
  HeavyWorkQueue queue(2);
  queue.submit(jobs.held("copy of a", "a", background));
  jobs.waitHeldStarted();
  queue.submit(jobs.make("again a", background, "a"));
  queue.submit(jobs.make("b", background, "b"));
  EXPECT_EQ(jobs.waitFor(1), std::vector<std::string>{"b"}) << "the free slot goes to the job behind";
  EXPECT_EQ(queue.queued(), 1u);
  jobs.release();
  EXPECT_EQ(jobs.waitFor(3), (std::vector<std::string>{"b", "copy of a", "again a"}));
}

TEST(HeavyWorkQueueTest, AJobStoppedBeforeItsTurnIsWithdrawnAndTheOneBehindItGoesNext) {
  Jobs jobs;
  HeavyWorkQueue queue(1);
  queue.submit(jobs.held("held"));
  jobs.waitHeldStarted();

  std::stop_source early, swept, late;
  early.request_stop();
  queue.submit(jobs.make("early", foreground, {}, early.get_token()));
  EXPECT_EQ(jobs.seen(), std::vector<std::string>{"withdrawn early"}) << "stopped before it was queued: at once";

  queue.submit(jobs.make("swept", foreground, {}, swept.get_token()));
  queue.submit(jobs.make("late", foreground, {}, late.get_token()));
  queue.submit(jobs.make("behind"));
  swept.request_stop();
  queue.withdrawStopped();
  EXPECT_EQ(jobs.seen(), (std::vector<std::string>{"withdrawn early", "withdrawn swept"})) << "while every slot is taken";

  late.request_stop();  // no sweep sees it: its turn does
  jobs.release();
  EXPECT_EQ(jobs.waitFor(5),
            (std::vector<std::string>{"withdrawn early", "withdrawn swept", "held", "withdrawn late", "behind"}));
}

TEST(HeavyWorkQueueTest, ClosingDropsQueuedJobsUnansweredAndLetsRunningOnesFinish) {
  Jobs jobs;
  HeavyWorkQueue queue(1);
  queue.submit(jobs.held("running"));
  jobs.waitHeldStarted();
  auto owned = std::make_shared<int>(0);
  HeavyWorkQueue::Job queued = jobs.make("queued");
  queued.run = [owned] {};
  const std::weak_ptr<int> watch = owned;
  owned.reset();
  queue.submit(std::move(queued));

  queue.close();
  EXPECT_TRUE(watch.expired()) << "what a dropped job owns goes with it";
  queue.submit(jobs.make("after the end"));
  EXPECT_FALSE(queue.waitIdle(std::chrono::steady_clock::now() + 10ms));
  jobs.release();
  EXPECT_TRUE(queue.waitIdle(std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(jobs.seen(), std::vector<std::string>{"running"});
}

// A background job (a preview copy) that takes steps, yielding to foreground work before
// each, until told to end or stopped.
struct Stepper {
  std::atomic<std::size_t> steps{0};
  std::atomic<bool> end{false};
  std::promise<void> ended;

  HeavyWorkQueue::Job job(std::stop_token stop = {}) {
    return {background, {}, stop,
            [this, stop] {
              while (!end && !stop.stop_requested()) {
                yieldToForegroundWork(stop);
                ++steps;
                std::this_thread::yield();
              }
              ended.set_value();
            },
            [] {}};
  }
  void waitSteps(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (steps < count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_GE(steps, count);
  }
};

TEST(HeavyWorkQueueTest, AForegroundJobStartsBesideRunningBackgroundJobsWhichPauseUntilItEnds) {
  Jobs jobs;
  HeavyWorkQueue queue(2);
  Stepper kept, stopped;
  std::stop_source stop;
  queue.submit(kept.job());
  queue.submit(stopped.job(stop.get_token()));
  kept.waitSteps(1);
  stopped.waitSteps(1);
  queue.submit(jobs.make("queued copy"));

  // Every slot taken, the foreground job still starts, and the running copy takes at most the
  // step it was in the middle of while that job runs.
  std::size_t stepsAtItsStart = 0, stepsAtItsEnd = 0;
  std::promise<void> started, release;
  queue.submit({foreground, {}, {},
                [&, go = release.get_future().share()] {
                  stepsAtItsStart = kept.steps;
                  started.set_value();
                  go.wait();
                  stepsAtItsEnd = kept.steps;
                },
                [] {}});
  ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready) << "it waited for the copies";
  // A paused copy ends on its stop; the slot it leaves is not taken while the foreground job runs.
  stop.request_stop();
  EXPECT_EQ(stopped.ended.get_future().wait_for(60s), std::future_status::ready);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(jobs.seen(), std::vector<std::string>{}) << "a copy started beside the foreground job";
  release.set_value();

  kept.waitSteps(stepsAtItsStart + 10);  // it goes on where it stopped
  EXPECT_LE(stepsAtItsEnd, stepsAtItsStart + 1) << "the copy went on beside the foreground job";
  EXPECT_EQ(jobs.waitFor(1), std::vector<std::string>{"queued copy"});
  kept.end = true;
  EXPECT_EQ(kept.ended.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_LE(queue.threads(), HeavyWorkQueue::maxThreads(2));
}

TEST(HeavyWorkQueueTest, OnlyBackgroundJobsPauseForForegroundWork) {
  Jobs jobs;
  HeavyWorkQueue queue(2);
  queue.submit(jobs.held("held"));
  jobs.waitHeldStarted();
  yieldToForegroundWork({});  // outside the queue's jobs
  queue.submit({foreground, {}, {},
                [&] {
                  yieldToForegroundWork({});  // beside another foreground job
                  jobs.make("second", foreground).run();
                },
                [] {}});
  EXPECT_EQ(jobs.waitFor(1), std::vector<std::string>{"second"});
  jobs.release();
  EXPECT_EQ(jobs.waitFor(2), (std::vector<std::string>{"second", "held"}));
}

TEST(HeavyWorkQueueTest, ManyJobsKeepToTheSlotsAndTheThreadBound) {
  constexpr std::size_t kSlots = 3, kJobs = 200;
  struct Case {
    const char* name;
    std::size_t foregroundEvery;  // 0: none
    std::size_t mostThreads;
  };
  for (const Case& c : {Case{"background only", 0, kSlots}, Case{"every third foreground", 3, HeavyWorkQueue::maxThreads(kSlots)}}) {
    SCOPED_TRACE(c.name);
    HeavyWorkQueue queue(kSlots);
    std::array<std::atomic<std::size_t>, 2> now{}, most{};
    std::atomic<std::size_t> done{0};
    for (std::size_t i = 0; i < kJobs; ++i) {
      const bool foreground = c.foregroundEvery > 0 && i % c.foregroundEvery == 0;
      queue.submit({foreground ? HeavyWorkPriority::foreground : background, {}, {},
                    [&, kind = foreground ? 0 : 1] {
                      if (kind == 1) yieldToForegroundWork({});
                      const std::size_t running = ++now[kind];
                      for (std::size_t seen = most[kind]; running > seen && !most[kind].compare_exchange_weak(seen, running);) {
                      }
                      std::this_thread::yield();
                      if (kind == 1) yieldToForegroundWork({});
                      --now[kind];
                      ++done;
                    },
                    [] {}});
      EXPECT_LE(queue.threads(), c.mostThreads);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (done < kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(done, kJobs);
    EXPECT_LE(most[0], kSlots);
    EXPECT_LE(most[1], kSlots);
    EXPECT_LE(queue.threads(), c.mostThreads);
  }
}

}  // namespace
}  // namespace kestrel
