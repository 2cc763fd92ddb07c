// Allocation and free of small pool blocks; the tracking and verifier checks
// are meant to keep one pair below 200 ns.
#include <nt/pool.h>
#include <ntemu/kernel.h>
#include <ntemu/pool.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr ULONG kTag = ntemu::PoolTag("Bnch");

void BM_AllocateAndFreeSmallNonPagedBlock(benchmark::State& state) {
    for (auto _ : state) {
        PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag);
        benchmark::DoNotOptimize(p);
        ExFreePoolWithTag(p, kTag);
    }
}
BENCHMARK(BM_AllocateAndFreeSmallNonPagedBlock);

// Many blocks in use at once, as with a busy driver: the block table is large.
void BM_AllocateAndFreeWithManyBlocksInUse(benchmark::State& state) {
    std::vector<PVOID> held;
    for (int i = 0; i < state.range(0); ++i)
        held.push_back(ExAllocatePoolWithTag(NonPagedPool, 48, kTag));
    for (auto _ : state) {
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 48, kTag);
        benchmark::DoNotOptimize(p);
        ExFreePoolWithTag(p, kTag);
    }
    for (PVOID p : held)
        ExFreePool(p);
}
BENCHMARK(BM_AllocateAndFreeWithManyBlocksInUse)->Arg(10000);

// Threads that allocate and free at once (a driver's DPC, its workers and the
// requests of its clients); real time per pair of each thread, the single
// thread in the same run as the baseline.
void BM_AllocateAndFreeFromSeveralThreads(benchmark::State& state) {
    for (auto _ : state) {
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
        benchmark::DoNotOptimize(p);
        ExFreePoolWithTag(p, kTag);
    }
}
BENCHMARK(BM_AllocateAndFreeFromSeveralThreads)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

// The blocks are allocated inside a booted kernel, as a driver's would be.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    ntemu::KernelSession kernel;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
