#include "service/runtime/heavy-work-queue.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process/process.h"

namespace kestrel {

namespace {

std::size_t indexOf(HeavyWorkPriority priority) { return priority == HeavyWorkPriority::foreground ? 0 : 1; }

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
  if (idle_ > 0) work_.notify_one();
  // Beyond the slots a thread takes it when its job ends.
  if (idle_ >= queued_[0].size() + queued_[1].size() || threads_.size() >= slots_) return;
  try {
    threads_.emplace_back([this] { serve(); });
  } catch (...) {
    if (!threads_.empty()) return;
    Job unqueued = std::move(queue.back());
    queue.pop_back();
    lock.unlock();
    throw;
  }
}

std::optional<HeavyWorkQueue::Job> HeavyWorkQueue::takeNext() {
  for (auto& queue : queued_) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!it->key.empty() && runningKeys_.contains(it->key)) continue;
      Job job = std::move(*it);
      queue.erase(it);
      return job;
    }
  }
  return std::nullopt;
}

void HeavyWorkQueue::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    std::optional<Job> job = takeNext();
    if (!job) {
      if (closed_) return;
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    ++running_;
    if (!job->key.empty()) runningKeys_.insert(job->key);
    lock.unlock();
    // A stop the sweeps have not seen yet: answered without starting the work.
    if (job->stop.stop_requested()) {
      withdraw(*job);
    } else {
      job->run();
    }
    const std::string key = std::move(job->key);
    job.reset();  // what the job owns goes before its slot is given back
    lock.lock();
    if (!key.empty()) {
      runningKeys_.erase(runningKeys_.find(key));
      work_.notify_all();  // a job kept back by the key may go now
    }
    const bool idle = --running_ == 0 && queued_[0].empty() && queued_[1].empty();
    ended_.notify_all();
    if (idle) {
      // Frame buffers of finished work stay with the allocator otherwise.
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }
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
  return ended_.wait_until(lock, deadline, [this] { return running_ == 0; });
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
