/*
 * Sets glibc malloc tuning once and hands free heap memory back to the system on request.
 */
#include "core/memory.h"

#include <malloc.h>

namespace tarvik {

void configureAllocator() {
  mallopt(M_ARENA_MAX, 4);
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBodyBytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(4 * kLargeBodyBytes));
}

void releaseFreeMemory() {
  malloc_trim(0);
}

}  // namespace tarvik
