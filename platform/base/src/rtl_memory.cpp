// Memory comparison and the replaceable allocator behind the Rtl routines that
// allocate string buffers.
#include "ntrtl.h"
#include "spin_then_yield.h"

#include <atomic>
#include <cstdlib>

SIZE_T RtlCompareMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length) {
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T equal = 0;
    while (equal < Length && a[equal] == b[equal])
        ++equal;
    return equal;
}

namespace {

PVOID DefaultAllocate(SIZE_T bytes) {
    return std::malloc(bytes == 0 ? 1 : bytes);
}
VOID DefaultFree(PVOID buffer) {
    std::free(buffer);
}

struct StringAllocator {
    PRTL_STRING_ALLOCATE allocate = DefaultAllocate;
    PRTL_STRING_FREE free = DefaultFree;
};

// The pair changes together, so it is read and written as a whole under a
// short spin lock (string routines run at any IRQL a caller may be at).
std::atomic_flag allocatorLock = ATOMIC_FLAG_INIT;
StringAllocator allocator;

void LockAllocator() {
    for (hcx::SpinThenYield wait(64); allocatorLock.test_and_set(std::memory_order_acquire);)
        wait.Wait();
}

StringAllocator CurrentAllocator() {
    LockAllocator();
    StringAllocator current = allocator;
    allocatorLock.clear(std::memory_order_release);
    return current;
}

} // namespace

VOID RtlpSetStringAllocator(PRTL_STRING_ALLOCATE Allocate, PRTL_STRING_FREE Free) {
    StringAllocator next;
    if (Allocate && Free)
        next = StringAllocator{Allocate, Free};
    LockAllocator();
    allocator = next;
    allocatorLock.clear(std::memory_order_release);
}

PVOID RtlpAllocateStringBuffer(SIZE_T bytes) {
    return CurrentAllocator().allocate(bytes);
}

VOID RtlpFreeStringBuffer(PVOID buffer) {
    if (buffer)
        CurrentAllocator().free(buffer);
}
