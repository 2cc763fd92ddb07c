// Boot and shutdown of the emulated kernel, and the registry of subsystems
// that start and stop with it and hear of processes and threads.
#include "ke_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace ke {
namespace {

// Allocated on first use and never deleted, so a static initializer in another file can register a
// subsystem whatever the initialisation order, and the exit handler can still take the lock while
// the process is being torn down.
std::mutex& SubsystemLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::vector<ntemu::Subsystem>& Subsystems() {
    static auto* subsystems = new std::vector<ntemu::Subsystem>;
    return *subsystems;
}

// Serialises Boot and Shutdown.
std::mutex& SessionLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// The caller holds the dispatcher lock. The system process has the fixed id 4, apart from
// nextProcessId, which Boot sets to 100.
PEPROCESS NewSystemProcessLocked() {
    PEPROCESS process = NewProcessLocked(4);
    process->ImageName = "System";
    process->UserName = u"SYSTEM";
    process->Administrator = true;
    return process;
}

void ShutdownAtExit() {
    if (K().booted)
        ntemu::Shutdown();
}

// Ends the waits of the kernel's own threads and of hosted threads; a
// foreign thread still blocked in the kernel cannot be ended safely.
void StopThreadsLocked(PKTHREAD caller) {
    Kernel& k = K();
    k.stopping = true;
    for (auto& thread : k.threads) {
        PKTHREAD t = thread.get();
        if (t == caller || t->State == RunState::Terminated)
            continue;
        // Set on running threads too, though only idle and waiting ones are woken here. The caller
        // and terminated threads are left alone.
        t->StopRequested = true;
        if (t->State == RunState::Idle) {
            WakeLocked(t);
        } else if (t->State == RunState::Waiting && !t->Woken) {
            if (t->Kind == ThreadKind::Foreign) {
                std::fprintf(stderr, "emulated kernel: shut down while %s waits in the kernel\n",
                             DescribeThread(t).c_str());
                std::abort();
            }
            UnwaitLocked(t, kWakeStop);
        }
    }
    k.clockWake.notify_all();
}

} // namespace

std::vector<ntemu::Subsystem> SubsystemsInOrder() {
    std::lock_guard guard(SubsystemLock());
    // The copy is made under the lock, but callers walk it with the lock free, so a callback may
    // register a subsystem without deadlocking; the walk in progress does not see the new entry.
    // The sort is stable: two subsystems of order 100 keep their registration order.
    std::vector<ntemu::Subsystem> ordered = Subsystems();
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ntemu::Subsystem& a, const ntemu::Subsystem& b) { return a.order < b.order; });
    return ordered;
}

void NotifyProcessCreated(PEPROCESS process) {
    for (const auto& subsystem : SubsystemsInOrder())
        if (subsystem.processCreated)
            subsystem.processCreated(process);
}

void NotifyProcessEnded(PEPROCESS process) {
    for (const auto& subsystem : SubsystemsInOrder())
        if (subsystem.processEnded)
            subsystem.processEnded(process);
}

void NotifyThreadEnded(PETHREAD thread) {
    // Once Shutdown has cleared booted, the subsystems have had their stop call and must not hear
    // of threads that end later.
    if (!K().booted)
        return;
    for (const auto& subsystem : SubsystemsInOrder())
        if (subsystem.threadEnded)
            subsystem.threadEnded(thread);
}

} // namespace ke

namespace ntemu {

void RegisterSubsystem(Subsystem subsystem) {
    std::lock_guard guard(ke::SubsystemLock());
    ke::Subsystems().push_back(std::move(subsystem));
}

void Boot(const KernelConfig& config) {
    using namespace ke;
    std::lock_guard session(SessionLock());
    Kernel& k = K();
    if (k.booted) {
        std::fprintf(stderr, "emulated kernel: Boot while a kernel is booted\n");
        std::abort();
    }
    // A function static, so the handler is registered once however often a process boots and shuts
    // down.
    static const bool atExitRegistered = (std::atexit(ShutdownAtExit), true);
    (void)atExitRegistered;
    // Before any of the kernel's own host threads starts.
    ChooseHostProcessors(config.hostProcessors);
    ChooseHostScheduling(config.batchHostScheduling);
    // A thread that finds the dispatcher lock taken spins for it only where
    // the holder can run meanwhile on another host processor.
    HostLock::SetSpin(HostProcessorsInUse() >= 2 ? kDispatcherLockSpin : std::chrono::nanoseconds(0));
    {
        std::lock_guard guard(k.lock);
        k.config = config;
        // A count of 0 becomes 1 and 64 becomes 32. The result replaces the value in the stored
        // copy, so CurrentConfig reports the clamped count.
        k.config.processorCount = std::clamp<ULONG>(config.processorCount, 1, 32);
        AwaitDeferredWakesLocked();
        // The negated comparison also catches NaN, which a test for <= 0 would let through.
        if (!(k.config.realSpeed > 0))
            k.config.realSpeed = 1.0;
        // Threads and processes of the previous session are freed only here. A BugCheckReport
        // holds raw pointers to them, and Format follows these, so a report must be formatted
        // before the next Boot.
        k.graveyardThreads.clear();
        k.graveyardProcesses.clear();
        k.stopping = false;
        k.running = 0;
        k.external = 0;
        k.changes = 0;
        k.nextThreadId = 8;
        k.nextProcessId = 100;
        k.events.Clear();
        k.catchersArmed = 0;
        k.recorded.reset();
        k.remote.reset();
        k.remoteSequence = 0;
        k.waitSpins = {};
        ResetFollowingWakes();
        k.systemProcess = NewSystemProcessLocked();
        InitializeWorkQueuesLocked();
        g_generation.fetch_add(1);
        k.booted = true;
    }
    ResetDispatchTrace();
    StartClock();
    StartProcessors();
    // The booting thread is an emulated thread of the system process.
    CurrentThreadFast();
    // The start callbacks run with the dispatcher lock released because they may take it
    // themselves, as SetIoWorkItemHooks does.
    for (const auto& subsystem : SubsystemsInOrder())
        if (subsystem.start)
            subsystem.start();
    NotifyProcessCreated(k.systemProcess);
}

void Shutdown() {
    using namespace ke;
    std::lock_guard session(SessionLock());
    Kernel& k = K();
    if (!k.booted)
        return;
    // Stop callbacks run in the reverse of the start order, before any thread is told to stop and
    // while booted is still true, so they can still use the kernel and the subsystems that started
    // before them.
    std::vector<Subsystem> subsystems = SubsystemsInOrder();
    for (auto it = subsystems.rbegin(); it != subsystems.rend(); ++it)
        if (it->stop)
            it->stop();
    // The calling thread has to carry out the rest of the shutdown, so it is spared the stop
    // request. For a host thread outside the kernel this is null and no thread is spared.
    PKTHREAD caller = InKernel() ? tls.thread : nullptr;
    {
        std::lock_guard guard(k.lock);
        StopThreadsLocked(caller);
    }
    StopProcessors();
    StopWorkers();
    StopClock();
    ResetInterrupts();
    {
        std::lock_guard guard(k.lock);
        k.booted = false;
        g_generation.fetch_add(1);
        // Moved aside rather than destroyed, so that pointers to the session's threads and
        // processes stay valid until the next Boot.
        k.graveyardThreads = std::move(k.threads);
        k.graveyardProcesses = std::move(k.processes);
        k.threads.clear();
        k.processes.clear();
        k.systemProcess = nullptr;
        k.running = 0;
        k.external = 0;
        k.now.store(0);
        k.resolution.store(kDefaultResolution);
        k.resolutionRequests.clear();
    }
    tls.irql = PASSIVE_LEVEL;
    tls.spinLocks = 0;
    tls.deferredInterrupts = 0;
    KeNumberProcessors = 2;
    ReleaseHostProcessors();
}

bool IsBooted() {
    return ke::K().booted;
}

const KernelConfig& CurrentConfig() {
    return ke::K().config;
}

void SetIoWorkItemHooks(const IoWorkItemHooks& hooks) {
    std::lock_guard guard(ke::K().lock);
    ke::K().ioHooks = hooks;
}

} // namespace ntemu
