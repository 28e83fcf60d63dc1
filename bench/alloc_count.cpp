// A counting allocator for the bench binary: the malloc family is replaced
// here, in the executable, so every allocation of the process (the
// runtime's, the plug-ins', libstdc++'s operator new) passes through it and
// is counted before glibc's own allocator serves it. The benchmarks read
// the count before and after their timed loops.
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "kvbench.hpp"

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t count, size_t n);
void* __libc_realloc(void* p, size_t n);
void* __libc_memalign(size_t alignment, size_t n);
void __libc_free(void* p);
}

namespace {

std::atomic<long> g_allocations{0};

inline void count() { g_allocations.fetch_add(1, std::memory_order_relaxed); }

bool powerOfTwo(size_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

long kvbench::allocations() { return g_allocations.load(std::memory_order_relaxed); }

extern "C" {

void* malloc(size_t n) {
    count();
    return __libc_malloc(n);
}

void* calloc(size_t count_, size_t n) {
    count();
    return __libc_calloc(count_, n);
}

void* realloc(void* p, size_t n) {
    count();
    return __libc_realloc(p, n);
}

void free(void* p) { __libc_free(p); }

void* memalign(size_t alignment, size_t n) {
    count();
    return __libc_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
    count();
    return __libc_memalign(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
    if (!powerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
    count();
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
