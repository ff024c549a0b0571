// How a long-lived process gives freed memory back to the system.
//
// glibc's allocator raises its mmap threshold to the size of each large block freed, up to
// 32 MB: after the first frame-sized buffer (a 1080 × 1920 picture is 8 MB) goes, later ones
// are carved from the arenas of the threads that asked for them and stay there when freed. A
// service whose renders and preview copies each run on threads of their own then keeps every
// arena's high-water mark, and its resident memory climbs with each job it has done.
//
// Call once, early in main, before threads start.
#pragma once

#include <cstddef>

namespace tessel::process {

// Blocks of this size and above are mapped on their own and unmapped when freed.
inline constexpr std::size_t kLargeBlockBytes = 1 << 20;

// Fixes the allocator's mmap threshold at kLargeBlockBytes (which also keeps the trim threshold
// at its default), so freed large blocks leave the process at once. Returns false when the
// allocator refused.
bool returnLargeBlocksToSystem();

}  // namespace tessel::process
