// Counts the heap allocations made between two markers, whoever makes them:
// the library, the C runtime under it (a FILE and its buffer, a directory
// stream's handle) or the C++ runtime. The program that links alloc_counter.cpp
// replaces malloc and its relatives for the whole process; outside the
// markers they only pass the call on to the C library's allocator.
#pragma once

#include <cstdint>

namespace tvk::bench {

struct alloc_counts {
    uint64_t allocations = 0;  // every malloc, calloc, realloc, aligned allocation
    uint64_t frees = 0;
};

// Zeroes the counts and counts from here ...
void counting_begin();
// ... to here; returns what was counted in between.
alloc_counts counting_end();

}  // namespace tvk::bench
