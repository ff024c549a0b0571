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
  // Checked under the lock: a stop that a sweep missed because the job was not queued yet
  // is seen here.
  if (job.stop.stop_requested()) {
    lock.unlock();
    withdraw(job);
    return;
  }
  auto& queue = queued_[indexOf(job.priority)];
  queue.push_back(std::move(job));
  try {
    offerThreads();
  } catch (...) {
    // A thread of the queue takes it when its job ends: a running foreground job ends, and a
    // background one does not pause for a foreground job that has not started.
    if (!threads_.empty()) return;
    Job unqueued = std::move(queue.back());
    queue.pop_back();
    lock.unlock();
    throw;
  }
}

void HeavyWorkQueue::offerThreads() {
  // How many queued jobs may start now, as takeNext() chooses them (a key once).
  const auto startable = [this](const std::deque<Job>& queue, std::size_t most) {
    std::size_t n = 0;
    std::set<std::string_view> keys;
    for (auto it = queue.begin(); it != queue.end() && n < most; ++it) {
      if (it->key.empty() || (!runningKeys_.contains(it->key) && keys.insert(it->key).second)) ++n;
    }
    return n;
  };
  std::size_t wanted = startable(queued_[kForeground], slots_ - running_[kForeground]);
  if (wanted == 0 && running_[kForeground] == 0)
    wanted = startable(queued_[kBackground], slots_ - running_[kBackground]);
  if (wanted == 0) return;
  if (idle_ > 0) work_.notify_all();
  // At most the slots' foreground jobs and as many paused background ones run, so the bound
  // never keeps a job that may start from a thread.
  while (idle_ + looking_ < wanted && threads_.size() < maxThreads(slots_)) {
    threads_.emplace_back([this] { serve(); });
    ++looking_;
  }
}

std::optional<HeavyWorkQueue::Job> HeavyWorkQueue::takeNext() {
  const auto take = [this](std::deque<Job>& queue) -> std::optional<Job> {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!it->key.empty() && runningKeys_.contains(it->key)) continue;
      Job job = std::move(*it);
      queue.erase(it);
      return job;
    }
    return std::nullopt;
  };
  if (running_[kForeground] < slots_) {
    if (auto job = take(queued_[kForeground])) return job;
  }
  // Background work waits while foreground work runs.
  if (running_[kForeground] > 0 || running_[kBackground] >= slots_) return std::nullopt;
  return take(queued_[kBackground]);
}

void HeavyWorkQueue::serve() {
  std::unique_lock lock(mutex_);
  --looking_;
  for (;;) {
    std::optional<Job> job = takeNext();
    if (!job) {
      if (closed_) return;
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    const std::size_t kind = indexOf(job->priority);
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
    ++looking_;  // until it looks again, lock held or not, so no thread is made for its work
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
    --looking_;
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
    work_.notify_all();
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
