// HeavyWorkQueue: where heavy work waits for its turn and runs. Preview copies and renders
// (with their conversions, exports and saves) each take hundreds of megabytes and a dozen
// threads of decoders and encoders, so only a few run at once: one per slot, each on a
// thread of the queue's own. The others wait here as queued jobs, holding no thread, no file
// and no memory beyond what their closures own, so any number of waiting copies costs the
// requests behind them nothing.
//
// Foreground work (a render or save the person started and watches) has the machine: it
// starts as soon as fewer foreground jobs run than there are slots, whatever background work
// (preview copies) runs, and while any foreground job runs, no background job starts and the
// running ones pause at their next yieldToForegroundWork() (handler.h; a copy calls it once
// a frame), keeping what they have made. A paused job holds its thread and memory but no
// processor, and goes on where it stopped once the foreground work has ended. So the queue
// has at most twice the slots in threads: the slots' foreground jobs beside as many paused
// background ones.
//
// The next job to run is the oldest foreground job, else (under the rule above) the oldest
// background one, skipping a job whose key is the key of a running job: it keeps its place and
// runs after that one has ended.
//
// A queued job whose stop token has stopped leaves the queue and runs `withdrawn` instead of
// `run` (a TASK_CANCELLED answer): on the sweep of withdrawStopped(), which the runtime makes
// after each request it handles, so right after the `cancel` that stopped it; or at once
// when its token had stopped before it was queued; or, at the latest, when its turn comes.
// close() is the end of input: queued jobs are dropped without running either function, and
// running ones go on until their own tokens stop them (a paused one is woken by its stop).
//
// Thread-safe. `run` and `withdrawn` are called on the queue's threads (`withdrawn` also on
// the caller's), never with the queue's lock held, and must not throw; `run` is dropped
// before `withdrawn` is called.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "service/runtime/handler.h"

namespace kestrel {

// Slots: half the processors and one per 2 GiB of memory, whichever is fewer; at least
// one, at most eight.
std::size_t heavyWorkLimit();

class HeavyWorkQueue {
 public:
  struct Job {
    HeavyWorkPriority priority = HeavyWorkPriority::background;
    std::string key;  // empty: none
    std::stop_token stop;
    std::function<void()> run;
    std::function<void()> withdrawn;
  };

  explicit HeavyWorkQueue(std::size_t slots) : slots_(slots) {}
  // Closes the queue and waits for the running jobs and the threads to end.
  ~HeavyWorkQueue();
  HeavyWorkQueue(const HeavyWorkQueue&) = delete;
  HeavyWorkQueue& operator=(const HeavyWorkQueue&) = delete;

  // Queues the job; once closed, drops it. Throws std::system_error when no thread can be
  // made to run it and none runs; the job is then not queued.
  void submit(Job job);
  // Withdraws every queued job whose token has stopped.
  void withdrawStopped();
  // Drops the queued jobs and takes no more.
  void close();
  // Waits until no job runs, or until `deadline`; true when none runs.
  bool waitIdle(std::chrono::steady_clock::time_point deadline);

  // Threads of the queue (at most maxThreads(); they stay until it closes), and jobs queued.
  std::size_t threads();
  std::size_t queued();
  static constexpr std::size_t maxThreads(std::size_t slots) { return 2 * slots; }

 private:
  friend void yieldToForegroundWork(const std::stop_token& stop);

  // With mutex_ held: the next job that may run, taken from the queue.
  std::optional<Job> takeNext();
  // With mutex_ held: wakes idle threads and starts threads for the jobs that may start now
  // and no idle or looking thread will take. Throws std::system_error when a thread cannot be
  // made.
  void offerThreads();
  void serve();
  void pauseWhileForeground(const std::stop_token& stop);

  const std::size_t slots_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;  // a job ended
  std::condition_variable_any resume_;  // foreground work may have ended
  std::array<std::deque<Job>, 2> queued_;  // by priority
  std::multiset<std::string> runningKeys_;
  std::array<std::size_t, 2> running_{};  // by priority; paused background jobs included
  std::size_t idle_ = 0;  // threads waiting for work
  std::size_t looking_ = 0;  // threads made, or done with a job, that have not looked for work yet
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace kestrel
