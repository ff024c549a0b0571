// How a long-lived process gives freed memory back to the system.
//
// glibc's allocator raises its mmap threshold to the size of each large block freed, up to
// 32 MB: after the first frame-sized buffer (a 1080 × 1920 picture is 8 MB) goes, later ones
// are carved from the arenas of the threads that asked for them and stay there when freed. A
// service whose renders and preview copies each run on threads of their own then keeps every
// arena's high-water mark, and its resident memory climbs with each job it has done.
//
// A process that cannot call into its children's allocator (the shell, whose web view starts
// its own processes) gives them the same setting through the environment they inherit.
#pragma once

#include <cstddef>
#include <string>

namespace tessel::process {

// Blocks of this size and above are mapped on their own and unmapped when freed.
inline constexpr std::size_t kLargeBlockBytes = 1 << 20;

// Fixes the allocator's mmap threshold at kLargeBlockBytes (which also keeps the trim threshold
// at its default), so freed large blocks leave the process at once. Call once, early in main,
// before threads start. Returns false when the allocator refused.
bool returnLargeBlocksToSystem();

// The GLIBC_TUNABLES value that does the same for a process started with it, given the value
// the environment holds now (null when unset): the setting added to what is there, unless a
// threshold is set there already, which is kept as it is.
std::string tunablesReturningLargeBlocks(const char* current);

}  // namespace tessel::process
