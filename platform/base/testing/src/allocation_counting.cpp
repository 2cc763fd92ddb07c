#include <base/allocation_counting.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<unsigned long long> processAllocations{0};
thread_local unsigned long long threadAllocations = 0;

void CountAllocation() {
    processAllocations.fetch_add(1, std::memory_order_relaxed);
    ++threadAllocations;
}

} // namespace

namespace allocation_counting {

unsigned long long ProcessAllocations() {
    return processAllocations.load(std::memory_order_relaxed);
}

unsigned long long ThreadAllocations() {
    return threadAllocations;
}

} // namespace allocation_counting

// The replacement pairs operator new with malloc and operator delete with free; GCC, seeing free
// inlined where a new-expression's block goes, takes it for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    CountAllocation();
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    CountAllocation();
    return std::malloc(size ? size : 1);
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
