#include "platform/process/allocator.h"

#include <malloc.h>

namespace tessel::process {

bool returnLargeBlocksToSystem() {
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) == 1;
}

}  // namespace tessel::process
