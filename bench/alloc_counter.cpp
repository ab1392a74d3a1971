// The allocation counter: malloc and its relatives replaced for the whole
// process (the C library lets a program interpose them; its own internal
// callers, fopen and opendir among them, then come here too). Every call is
// passed on to the C library's allocator under its internal names, so memory
// from either side may be freed by the other.
#include "bench/alloc_counter.h"

#include <errno.h>
#include <stddef.h>

#include <atomic>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {

// Plain flags and counters: the library is single-threaded, and relaxed
// atomics keep a stray thread (a spawn helper) from tearing them.
std::atomic<bool> armed{false};
std::atomic<uint64_t> allocations{0}, frees{0};

inline void note_allocation() {
    if (armed.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}

inline void note_free(void *p) {
    if (p && armed.load(std::memory_order_relaxed)) frees.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void *malloc(size_t size) {
    note_allocation();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    note_allocation();
    return __libc_calloc(count, size);
}

void *realloc(void *p, size_t size) {
    if (size == 0 && p) {
        note_free(p);
    } else {
        note_allocation();
    }
    return __libc_realloc(p, size);
}

void free(void *p) {
    note_free(p);
    __libc_free(p);
}

void *memalign(size_t alignment, size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (alignment < sizeof(void *) || (alignment & (alignment - 1)) != 0) return EINVAL;
    note_allocation();
    void *p = __libc_memalign(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace tvk::bench {

void counting_begin() {
    allocations = 0;
    frees = 0;
    armed.store(true, std::memory_order_seq_cst);
}

alloc_counts counting_end() {
    armed.store(false, std::memory_order_seq_cst);
    return {allocations.load(), frees.load()};
}

}  // namespace tvk::bench
