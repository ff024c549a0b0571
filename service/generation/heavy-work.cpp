#include "service/generation/heavy-work.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>

#include "platform/process/process.h"
#include "service/runtime/service-error.h"
#include "service/runtime/waiting.h"

namespace kestrel {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable_any changed;  // any: a waiter also wakes on its stop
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

HeavyWorkSlot::HeavyWorkSlot(std::stop_token stop) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  const auto self = g.waiting.insert(g.waiting.end(), 0);
  const auto free = [&] { return g.waiting.begin() == self && g.active < heavyWorkLimit(); };
  std::optional<WaitingScope> waiting;
  if (!free()) {
    lock.unlock();
    waiting.emplace();
    lock.lock();
  }
  if (!g.changed.wait(lock, stop, free)) {
    g.waiting.erase(self);
    g.changed.notify_all();  // the next in line may be free to go now
    throw ServiceError::taskCancelled();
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
