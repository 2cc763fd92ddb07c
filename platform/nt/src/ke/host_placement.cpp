// The host processors of the machine: chosen at boot, applied to every host
// thread of the machine as it starts and to host threads that enter the
// kernel from outside.
#include "host_placement.h"

#include <ntemu/kernel.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <pthread.h>
#include <sched.h>

namespace ke {
namespace {

struct Placement {
    std::mutex lock;
    bool active = false; // a set was chosen: threads are placed
    cpu_set_t chosen;
    std::vector<int> order;
    // The chosen set, or the booting thread's mask without a placement.
    cpu_set_t machine;
    // The booting thread and its mask before the boot.
    bool bootMaskSaved = false;
    pthread_t bootThread{};
    cpu_set_t bootMask;
};

Placement& ThePlacement() {
    static Placement* placement = new Placement;
    return *placement;
}

// Read on every block of an emulated thread (the wait spin's policy).
std::atomic<ULONG> inUse{1};
// KernelConfig::batchHostScheduling of the session.
std::atomic<bool> batchScheduling{false};

} // namespace

void ChooseHostProcessors(ULONG wanted) {
    Placement& placement = ThePlacement();
    std::lock_guard guard(placement.lock);
    placement.active = false;
    placement.order.clear();
    placement.bootMaskSaved = false;
    CPU_ZERO(&placement.machine);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        inUse.store(1, std::memory_order_relaxed);
        return;
    }
    const int allowedCount = CPU_COUNT(&allowed);
    placement.machine = allowed;
    if (wanted == 0) {
        inUse.store(static_cast<ULONG>(allowedCount), std::memory_order_relaxed);
        return;
    }
    const int count = static_cast<int>(std::min<ULONG>(wanted, static_cast<ULONG>(allowedCount)));
    // The processor the boot runs on first (its caches hold the boot's
    // work), then the next allowed ones upwards, wrapping around.
    const int here = sched_getcpu();
    const int start = here >= 0 && here < CPU_SETSIZE && CPU_ISSET(here, &allowed) ? here : 0;
    CPU_ZERO(&placement.chosen);
    for (int step = 0; step < CPU_SETSIZE && static_cast<int>(placement.order.size()) < count; ++step) {
        const int cpu = (start + step) % CPU_SETSIZE;
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &placement.chosen);
            placement.order.push_back(cpu);
        }
    }
    placement.active = true;
    placement.machine = placement.chosen;
    inUse.store(static_cast<ULONG>(count), std::memory_order_relaxed);
    placement.bootThread = pthread_self();
    placement.bootMask = allowed;
    placement.bootMaskSaved = true;
    pthread_setaffinity_np(pthread_self(), sizeof placement.chosen, &placement.chosen);
}

void ReleaseHostProcessors() {
    Placement& placement = ThePlacement();
    std::lock_guard guard(placement.lock);
    if (placement.bootMaskSaved && pthread_equal(placement.bootThread, pthread_self()))
        pthread_setaffinity_np(pthread_self(), sizeof placement.bootMask, &placement.bootMask);
    placement.bootMaskSaved = false;
    placement.active = false;
    placement.order.clear();
}

void PlaceCurrentHostThread() {
    Placement& placement = ThePlacement();
    std::lock_guard guard(placement.lock);
    if (placement.active)
        pthread_setaffinity_np(pthread_self(), sizeof placement.chosen, &placement.chosen);
}

void UnpinCurrentHostThread() {
    Placement& placement = ThePlacement();
    cpu_set_t machine;
    {
        std::lock_guard guard(placement.lock);
        machine = placement.machine;
    }
    if (CPU_COUNT(&machine) > 0)
        pthread_setaffinity_np(pthread_self(), sizeof machine, &machine);
}

void PinHostThread(int tid, int cpu) {
    if (tid <= 0 || cpu < 0 || cpu >= CPU_SETSIZE)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(tid, sizeof one, &one);
}

void ChooseHostScheduling(bool batch) {
    batchScheduling.store(batch, std::memory_order_relaxed);
}

void ScheduleCurrentHostThread() {
    if (!batchScheduling.load(std::memory_order_relaxed))
        return;
    // Allowed to every process; a host that refuses it leaves the thread as it was.
    const sched_param parameters{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
}

ULONG HostProcessorsInUse() {
    return inUse.load(std::memory_order_relaxed);
}

std::vector<int> ChosenHostProcessors() {
    Placement& placement = ThePlacement();
    std::lock_guard guard(placement.lock);
    return placement.order;
}

} // namespace ke

namespace ntemu {

std::vector<int> MachineHostProcessors() {
    return ke::ChosenHostProcessors();
}

} // namespace ntemu
