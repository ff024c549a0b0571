/*
 * Sets glibc's threshold for mapping large blocks, either directly in this process or as a
 * tunables string for a child. Both use `kLargeBlockBytes`, so the two agree.
 */
#include "platform/process/allocator.h"

#include <malloc.h>

#include <algorithm>
#include <string_view>

namespace tessel::process {

bool returnLargeBlocksToSystem() {
  return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)) == 1;
}

std::string tunablesReturningLargeBlocks(const char* current) {
  const std::string setting = "glibc.malloc.mmap_threshold=" + std::to_string(kLargeBlockBytes);
  const std::string_view given = current ? current : "";
  if (given.empty()) return setting;
  // Tunables are "name=value" pairs joined by colons.
  for (std::size_t start = 0; start <= given.size();) {
    // The last pair has no colon after it; `find` then gives npos, which is cut to the length.
    const std::size_t end = std::min(given.find(':', start), given.size());
    if (given.substr(start, end - start).starts_with("glibc.malloc.mmap_threshold=")) return std::string(given);
    start = end + 1;
  }
  return std::string(given) + ":" + setting;
}

}  // namespace tessel::process
