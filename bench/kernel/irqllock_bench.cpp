// Cost of an uncontended IrqlLock acquire and release pair (goal: below 50 ns).
#include "kservices.h"

#include <ntemu/kernel.h>

#include <benchmark/benchmark.h>

namespace {

// One kernel for every benchmark of the program.
void EnsureKernel() {
    static ntemu::KernelSession session;
}

void BM_IrqlLockPairUncontended(benchmark::State& state) {
    EnsureKernel();
    PIRQL_LOCK lock = nullptr;
    if (!NewIrqlLock(&lock)) {
        state.SkipWithError("no pool for the lock");
        return;
    }
    for (auto _ : state) {
        AcquireIrqlLock(lock);
        ReleaseIrqlLock(lock);
    }
    FreeIrqlLock(&lock);
}
BENCHMARK(BM_IrqlLockPairUncontended);

// The floor under the lock: the emulated kernel's own raise and lower.
void BM_RaiseAndLowerIrqlPair(benchmark::State& state) {
    EnsureKernel();
    for (auto _ : state) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        KeLowerIrql(old);
    }
}
BENCHMARK(BM_RaiseAndLowerIrqlPair);

} // namespace

BENCHMARK_MAIN();
