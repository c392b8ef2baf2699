// Keeping the process's memory from piling up after large requests.
// Both functions are safe to call from any thread.
#pragma once

#include <cstddef>

namespace tarvik {

// Bodies at least this large are followed by releaseFreeMemory().
inline constexpr size_t kLargeBodyBytes = 1 << 20;

// Called once at start: a bounded number of allocator arenas, and blocks of
// 1 MiB or more always mapped on their own, so freeing one returns it to the
// system at once (glibc otherwise raises that threshold as large blocks come
// and go and keeps them in its heaps).
void configureAllocator();

// Hands free heap memory back to the system (after a large request).
void releaseFreeMemory();

}  // namespace tarvik
