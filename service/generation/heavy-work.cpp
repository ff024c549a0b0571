#include "service/generation/heavy-work.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/process/process.h"
#include "service/runtime/service-error.h"
#include "service/runtime/waiting.h"

namespace kestrel {

namespace {

// How often a waiter asks whether it was cancelled.
constexpr std::chrono::milliseconds kCancelPoll{50};

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;
  std::list<int> waiting;  // one entry per waiter, in arrival order
};

Gate& gate() {
  static auto* g = new Gate;  // outlives every request thread
  return *g;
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

HeavyWorkSlot::HeavyWorkSlot(const std::function<bool()>& cancelled) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  const auto self = g.waiting.insert(g.waiting.end(), 0);
  std::optional<WaitingScope> waiting;
  for (;;) {
    if (g.waiting.begin() == self && g.active < heavyWorkLimit()) break;
    if (!waiting) {
      lock.unlock();
      waiting.emplace();
      lock.lock();
      continue;
    }
    bool stop = false;
    try {
      lock.unlock();
      stop = cancelled && cancelled();
      lock.lock();
    } catch (...) {
      lock.lock();
      g.waiting.erase(self);
      g.changed.notify_all();
      throw;
    }
    if (stop) {
      g.waiting.erase(self);
      g.changed.notify_all();  // the next in line may be free to go now
      throw ServiceError::taskCancelled();
    }
    g.changed.wait_for(lock, kCancelPoll);
  }
  g.waiting.erase(self);
  ++g.active;
  g.changed.notify_all();
}

HeavyWorkSlot::~HeavyWorkSlot() {
  Gate& g = gate();
  bool idle;
  {
    std::lock_guard lock(g.mutex);
    --g.active;
    idle = g.active == 0 && g.waiting.empty();
    g.changed.notify_all();
  }
  // Frame buffers of finished work stay with the allocator otherwise.
  if (idle) ::malloc_trim(0);
}

}  // namespace kestrel
