#include "platform/process/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tp = tessel::process;

namespace {

constexpr std::size_t kFrame = 1080 * 1920 * 4;

// What a render's stage does on a thread of its own: frame buffers taken and freed, with a small
// allocation made after them that lives on (the job's result), so the freed buffers lie below
// something in use and the arena cannot shrink past them.
void renderLikeJob(std::vector<void*>& kept) {
  std::vector<void*> frames;
  for (int i = 0; i < 4; ++i) {
    void* frame = std::malloc(kFrame);
    std::memset(frame, 1, kFrame);
    frames.push_back(frame);
  }
  kept.push_back(std::malloc(256));
  for (void* frame : frames) std::free(frame);
}

}  // namespace

// Runs in a test program of its own: the allocator's settings are the whole process's.
TEST(Allocator, FrameBuffersFreedOnWorkerThreadsLeaveTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator stands in for glibc's";
#endif
  ASSERT_TRUE(tp::returnLargeBlocksToSystem());
  std::vector<void*> kept;
  // Jobs one after another, each on a new thread, as renders and preview copies run; the first
  // frames freed are what would raise a dynamic threshold.
  for (int job = 0; job < 6; ++job) std::thread([&kept] { renderLikeJob(kept); }).join();
  const struct mallinfo2 info = ::mallinfo2();
  // Free space the allocator still holds: a frame's worth would be one kept in an arena.
  EXPECT_LT(info.fordblks, kFrame) << "free bytes held: " << info.fordblks;
  EXPECT_EQ(info.hblkhd, 0u) << "mapped blocks still held: " << info.hblks;
  for (void* p : kept) std::free(p);
}

TEST(Allocator, TheTunablesForAChildAddTheThresholdAndKeepWhatIsSet) {
  struct Case {
    const char* current;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "glibc.malloc.mmap_threshold=1048576"},
      {"", "glibc.malloc.mmap_threshold=1048576"},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.mmap_threshold=1048576"},
      // The person's own threshold stands, wherever it lies.
      {"glibc.malloc.mmap_threshold=65536", "glibc.malloc.mmap_threshold=65536"},
      {"glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=65536", "glibc.malloc.tcache_count=0:glibc.malloc.mmap_threshold=65536"},
      // A name that only begins like it is another tunable.
      {"glibc.malloc.mmap_threshold_x=1", "glibc.malloc.mmap_threshold_x=1:glibc.malloc.mmap_threshold=1048576"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tp::tunablesReturningLargeBlocks(c.current), c.expected) << (c.current ? c.current : "(unset)");
  }
}
