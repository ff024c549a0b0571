#include "service/runtime/heavy-work-queue.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "platform/process/process.h"

namespace kestrel {

namespace {

constexpr std::size_t kForeground = 0, kBackground = 1;
std::size_t indexOf(HeavyWorkPriority priority) {
  return priority == HeavyWorkPriority::foreground ? kForeground : kBackground;
}

// The job this thread runs, for yieldToForegroundWork().
struct RunningHere {
  HeavyWorkQueue* queue = nullptr;
  bool background = false;
};
thread_local RunningHere runningHere;

// What the job's work holds goes before the answer, so a request sent on the answer finds it
// free (a render's claim on its project id).
void withdraw(HeavyWorkQueue::Job& job) {
  job.run = nullptr;
  job.withdrawn();
}

}  // namespace

std::size_t heavyWorkLimit() {
  static const std::size_t limit = [] {
    const std::size_t processors = tessel::process::usableProcessors();
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    const double memory = pages > 0 && pageSize > 0 ? double(pages) * double(pageSize) : 0.0;
    const auto byMemory = static_cast<std::size_t>(memory / (2.0 * 1024 * 1024 * 1024));
    return std::clamp<std::size_t>(std::min(processors / 2, byMemory), 1, 8);
  }();
  return limit;
}

HeavyWorkQueue::~HeavyWorkQueue() {
  close();
  for (std::thread& thread : threads_) thread.join();
}

void HeavyWorkQueue::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (const auto place = places_.find(job.order); place != places_.end()) places_.erase(place);
  // Checked under the lock: a stop that a sweep missed because the job was not queued yet
  // is seen here.
  if (job.stop.stop_requested()) {
    try {
      offerThreads();  // the place it took may have held others back
    } catch (...) {
    }
    lock.unlock();
    withdraw(job);
    return;
  }
  const std::size_t kind = indexOf(job.priority);
  auto& queue = queued_[kind];
  const auto at = std::upper_bound(queue.begin(), queue.end(), job.order,
                                   [](std::uint64_t order, const Job& queued) { return order < queued.order; });
  const auto index = at - queue.begin();
  queue.insert(at, std::move(job));
  try {
    offerThreads();
  } catch (...) {
    // A thread of its kind takes it when its job ends: a running foreground job ends, and a
    // background one does not pause for a foreground job that has not started.
    if (threadsOfKind_[kind] > 0) return;
    Job unqueued = std::move(queue[index]);
    queue.erase(queue.begin() + index);
    lock.unlock();
    throw;
  }
}

void HeavyWorkQueue::holdPlace(std::uint64_t order) {
  std::lock_guard lock(mutex_);
  if (!closed_) places_.insert(order);
}

void HeavyWorkQueue::releasePlace(std::uint64_t order) {
  std::lock_guard lock(mutex_);
  const auto place = places_.find(order);
  if (place == places_.end()) return;
  places_.erase(place);
  try {
    offerThreads();  // background work held back by the place may start now
  } catch (...) {
    // A thread of the queue takes it when its job ends.
  }
}

std::size_t HeavyWorkQueue::room(std::size_t kind) const {
  // Background work waits while foreground work runs.
  if (kind == kBackground && running_[kForeground] > 0) return 0;
  return slots_ - std::min(slots_, running_[kind]);
}

std::uint64_t HeavyWorkQueue::startsBefore(std::size_t kind) const {
  // Background work asked for after a held place waits for it.
  return kind == kBackground && !places_.empty() ? *places_.begin() : UINT64_MAX;
}

std::size_t HeavyWorkQueue::startable(std::size_t kind) {
  const std::size_t most = room(kind);
  const std::uint64_t before = startsBefore(kind);
  std::size_t n = 0;
  std::set<std::string_view> keys;
  for (auto it = queued_[kind].begin(); it != queued_[kind].end() && n < most && it->order < before; ++it) {
    if (it->key.empty() || (!runningKeys_.contains(it->key) && keys.insert(it->key).second)) ++n;
  }
  return n;
}

void HeavyWorkQueue::offerThreads() {
  for (const std::size_t kind : {kForeground, kBackground}) {
    const std::size_t wanted = startable(kind);
    if (wanted == 0) continue;
    if (idle_[kind] > 0) work_[kind].notify_all();
    // A slot's job of each kind on a thread of that kind: the bound never keeps a job that may
    // start from a thread.
    while (idle_[kind] + looking_[kind] < wanted && threadsOfKind_[kind] < slots_) {
      threads_.emplace_back([this, kind] { serve(kind); });
      ++threadsOfKind_[kind];
      ++looking_[kind];
    }
  }
}

std::optional<HeavyWorkQueue::Job> HeavyWorkQueue::takeNext(std::size_t kind) {
  if (room(kind) == 0) return std::nullopt;
  const std::uint64_t before = startsBefore(kind);
  auto& queue = queued_[kind];
  for (auto it = queue.begin(); it != queue.end() && it->order < before; ++it) {
    if (!it->key.empty() && runningKeys_.contains(it->key)) continue;
    Job job = std::move(*it);
    queue.erase(it);
    return job;
  }
  return std::nullopt;
}

void HeavyWorkQueue::serve(std::size_t kind) {
  // Work nobody watches leaves the processors to everything else, what it starts included.
  if (kind == kBackground) tessel::process::lowerThreadPriorityForGood();
  std::unique_lock lock(mutex_);
  --looking_[kind];
  for (;;) {
    std::optional<Job> job = takeNext(kind);
    if (!job) {
      if (closed_) return;
      ++idle_[kind];
      work_[kind].wait(lock);
      --idle_[kind];
      continue;
    }
    ++running_[kind];
    if (!job->key.empty()) runningKeys_.insert(job->key);
    lock.unlock();
    // A stop the sweeps have not seen yet: answered without starting the work.
    if (job->stop.stop_requested()) {
      withdraw(*job);
    } else {
      runningHere = {this, kind == kBackground};
      job->run();
      runningHere = {};
    }
    const std::string key = std::move(job->key);
    job.reset();  // what the job owns goes before its slot is given back
    lock.lock();
    ++looking_[kind];  // until it looks again, lock held or not, so no thread is made for its work
    if (!key.empty()) runningKeys_.erase(runningKeys_.find(key));
    if (--running_[kind] == 0 && kind == kForeground) resume_.notify_all();
    try {
      offerThreads();  // a job kept back by the key or by foreground work may go now
    } catch (...) {
      // No thread now: this one looks for work next.
    }
    const bool idle = running_[kForeground] + running_[kBackground] == 0 && queued_[kForeground].empty() &&
                      queued_[kBackground].empty();
    ended_.notify_all();
    if (idle) {
      // Frame buffers of finished work stay with the allocator otherwise.
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
    --looking_[kind];
  }
}

void HeavyWorkQueue::pauseWhileForeground(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  resume_.wait(lock, stop, [this] { return running_[kForeground] == 0; });
}

void yieldToForegroundWork(const std::stop_token& stop) {
  if (runningHere.queue && runningHere.background) runningHere.queue->pauseWhileForeground(stop);
}

void HeavyWorkQueue::withdrawStopped() {
  std::vector<Job> stopped;
  {
    std::lock_guard lock(mutex_);
    for (auto& queue : queued_) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->stop.stop_requested()) {
          stopped.push_back(std::move(*it));
          it = queue.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  for (Job& job : stopped) withdraw(job);
}

void HeavyWorkQueue::close() {
  std::array<std::deque<Job>, 2> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queued_);
    places_.clear();
    for (auto& work : work_) work.notify_all();
  }
}

bool HeavyWorkQueue::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return ended_.wait_until(lock, deadline,
                           [this] { return running_[kForeground] + running_[kBackground] == 0; });
}

std::size_t HeavyWorkQueue::threads() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t HeavyWorkQueue::queued() {
  std::lock_guard lock(mutex_);
  return queued_[0].size() + queued_[1].size();
}

}  // namespace kestrel
