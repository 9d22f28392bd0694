#pragma once
// Big blocks (page bitmaps of printed documents, large messages) come straight from the kernel
// and go back to it when freed.
#include <malloc.h>

namespace hub::app {

// glibc raises its mmap threshold to the size of every mapped block freed (up to 32 MiB); from
// then on blocks of that size come from its heaps, which keep them: a few printed documents
// leave hundreds of MB resident. Setting the threshold fixes it where it is.
inline constexpr int kMmapThreshold = 1 << 20;

inline void keep_big_blocks_mapped() { ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold); }

}  // namespace hub::app
