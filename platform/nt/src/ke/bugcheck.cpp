// Bug checks: the report of a stopped machine.
#include <nt/ke.h>

#include <cstdio>
#include <cstdlib>

namespace {
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
}

VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    std::fprintf(stderr, "*** STOP: 0x%08X (0x%zX, 0x%zX, 0x%zX, 0x%zX)\n", code, static_cast<size_t>(p1),
                 static_cast<size_t>(p2), static_cast<size_t>(p3), static_cast<size_t>(p4));
    std::abort();
}

KIRQL KeGetCurrentIrql() { return currentIrql; }
