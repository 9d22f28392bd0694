#pragma once
// glibc's allocator set for a process that runs for days with a few busy threads.
#include <malloc.h>

namespace hub::app {

// glibc raises its mmap threshold to the size of every mapped block freed (up to 32 MiB); from
// then on blocks of that size, such as the page bitmaps of printed documents, come from its
// heaps, which keep them: a few documents leave hundreds of MB resident. A set threshold stays.
inline constexpr int kMmapThreshold = 1 << 20;
// Every thread that allocates would get a heap of its own (up to eight per core), each growing
// to its own high-water mark; the hub's threads share two.
inline constexpr int kArenas = 2;

inline void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  ::mallopt(M_ARENA_MAX, kArenas);
}

}  // namespace hub::app
