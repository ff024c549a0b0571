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
// processor, and goes on where it stopped once the foreground work has ended. Background work
// is work nobody watches: its threads run at the lowest priority of ordinary work
// (lowerThreadPriorityForGood), and so do the threads its work starts (decoders, encoders),
// so the window's players and the person's render have the processors first. Each kind runs
// on threads of its own, at most one per slot (a thread cannot take back a normal priority),
// so the queue has at most twice the slots in threads: the slots' foreground jobs beside as
// many paused background ones.
//
// Each kind's jobs start in the order they were asked for (Job::order, the request's place in
// the input, whatever order their requests' handlers finished in), skipping a job whose key is
// the key of a running job: it keeps its place and runs after that one has ended. A request
// that may queue background work holds its place in that order while its handler runs
// (holdPlace), so background work asked for after it waits until it has queued its job or
// found it needs none.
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
#include <cstdint>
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
    std::uint64_t order = 0;  // where it was asked for; equal orders start in submission order
  };

  explicit HeavyWorkQueue(std::size_t slots) : slots_(slots) {}
  // Closes the queue and waits for the running jobs and the threads to end.
  ~HeavyWorkQueue();
  HeavyWorkQueue(const HeavyWorkQueue&) = delete;
  HeavyWorkQueue& operator=(const HeavyWorkQueue&) = delete;

  // Queues the job; once closed, drops it. Throws std::system_error when no thread can be
  // made to run it and none runs; the job is then not queued. A place held at its order is
  // taken by it.
  void submit(Job job);
  // Holds a place at `order` for background work that may be queued there: until a job of
  // that order is submitted or the place is released, no background job of a later order
  // starts. Releasing a place no one holds does nothing.
  void holdPlace(std::uint64_t order);
  void releasePlace(std::uint64_t order);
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

  // With mutex_ held: the next job of the kind (kForeground, kBackground) that may run, taken
  // from the queue.
  std::optional<Job> takeNext(std::size_t kind);
  // With mutex_ held: how many queued jobs of the kind may start now, as takeNext() chooses
  // them.
  std::size_t startable(std::size_t kind);
  // With mutex_ held: how many more jobs of the kind may run now.
  std::size_t room(std::size_t kind) const;
  // With mutex_ held: the order before which jobs of the kind may start.
  std::uint64_t startsBefore(std::size_t kind) const;
  // With mutex_ held: wakes idle threads and starts threads for the jobs that may start now
  // and no idle or looking thread of their kind will take. Throws std::system_error when a
  // thread cannot be made.
  void offerThreads();
  void serve(std::size_t kind);
  void pauseWhileForeground(const std::stop_token& stop);

  const std::size_t slots_;
  // Below, arrays are by kind: [0] foreground, [1] background.
  std::mutex mutex_;
  std::array<std::condition_variable, 2> work_;
  std::condition_variable ended_;  // a job ended
  std::condition_variable_any resume_;  // foreground work may have ended
  std::array<std::deque<Job>, 2> queued_;  // each by order
  std::multiset<std::uint64_t> places_;  // held by requests that may queue background work
  std::multiset<std::string> runningKeys_;
  std::array<std::size_t, 2> running_{};  // paused background jobs included
  std::array<std::size_t, 2> idle_{};  // threads waiting for work
  std::array<std::size_t, 2> looking_{};  // threads made, or done with a job, that have not looked for work yet
  std::array<std::size_t, 2> threadsOfKind_{};
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace kestrel
