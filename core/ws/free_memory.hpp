#pragma once
// Handing memory that was freed back to the system, after big messages and connection storms.
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own call (GCC ships no header for it).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace hub::ws {

inline void give_back_freed_memory() {
  ::malloc_trim(0);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps what glibc's trim cannot reach.
  __sanitizer_purge_allocator();
#endif
}

}  // namespace hub::ws
