// HeavyWork: how many renders and preview copies run at once. Each takes a slot before its
// work starts (encoders, decoders and frame buffers: hundreds of megabytes and a dozen
// threads each); beyond the limit they wait in arrival order, holding no file and no
// memory, and a waiter that is cancelled leaves the queue at once. When the last slot is
// given back, memory the allocator keeps is returned to the system.
#pragma once

#include <cstddef>
#include <stop_token>

namespace kestrel {

// Slots: half the processors and one per 2 GiB of memory, whichever is fewer; at least
// one, at most eight.
std::size_t heavyWorkLimit();

class HeavyWorkSlot {
 public:
  // Waits for a slot. A stop of `stop` ends the wait at once with
  // ServiceError::taskCancelled().
  explicit HeavyWorkSlot(std::stop_token stop);
  ~HeavyWorkSlot();
  HeavyWorkSlot(const HeavyWorkSlot&) = delete;
  HeavyWorkSlot& operator=(const HeavyWorkSlot&) = delete;
};

}  // namespace kestrel
