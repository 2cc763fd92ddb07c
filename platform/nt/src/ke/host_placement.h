// Which host processors the machine's host threads run on. A machine whose
// threads wake each other thousands of times a second pays for every wake
// that lands on another, idle, host processor (the host's cross-processor
// call, the idle exit, cold caches); kept on a few host processors, a woken
// thread usually runs where its waker just ran.
#pragma once

#include <ntdef.h>

#include <thread>
#include <utility>
#include <vector>

namespace ke {

// At boot, before the kernel's own threads start: chooses `wanted` host
// processors (0: every one the caller may use, and nothing is placed) from
// the calling thread's affinity mask, starting with the one it runs on, and
// places the caller there. More than allowed are clamped to what is allowed.
void ChooseHostProcessors(ULONG wanted);
// At shutdown: the booting thread gets back the mask it had before the boot.
void ReleaseHostProcessors();
// Runs the calling host thread on the chosen host processors (nothing when
// no placement was asked for).
void PlaceCurrentHostThread();
// How many host processors the machine's threads may run on: the chosen set,
// or the booting thread's mask without a placement.
ULONG HostProcessorsInUse();
// The chosen host processors in the order chosen; empty without a placement.
std::vector<int> ChosenHostProcessors();

// The machine's host mask: the chosen set, or without a placement the mask
// the booting thread had. Gives the calling host thread that mask again
// (after PinHostThread tied it to one host processor).
void UnpinCurrentHostThread();
// Ties the host thread `tid` of the machine to one host processor (a thread
// about to be woken, so that it starts on its waker's); a refusal of the
// host leaves it as it was.
void PinHostThread(int tid, int cpu);

// At boot: whether the kernel's own host threads run under the host's batch
// policy (KernelConfig::batchHostScheduling).
void ChooseHostScheduling(bool batch);
// Gives the calling host thread, one of the kernel's own, the policy chosen.
void ScheduleCurrentHostThread();

// A host thread of the machine: it places itself and takes the machine's
// host policy before its body runs, so nothing of the body runs otherwise.
template <typename Body, typename... Args> std::thread StartHostThread(Body&& body, Args&&... args) {
    return std::thread(
        [](auto&& run, auto&&... values) {
            PlaceCurrentHostThread();
            ScheduleCurrentHostThread();
            std::move(run)(std::move(values)...);
        },
        std::forward<Body>(body), std::forward<Args>(args)...);
}

} // namespace ke
