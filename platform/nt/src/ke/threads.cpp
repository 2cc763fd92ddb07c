// Emulated threads: the thread object each host thread gets when it enters
// the kernel, blocking and waking under the dispatcher lock, the count of
// running threads that drives the virtual clock, and the end of a thread.
#include "ke_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ke {

constinit thread_local FastState tls __attribute__((tls_model("initial-exec"))){nullptr, 0, PASSIVE_LEVEL, 0, 0};
constinit thread_local DeferredWakes deferredWakes __attribute__((tls_model("initial-exec"))){{}, {}, 0, false};
std::atomic<ULONG> g_generation{1};

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// Threads between releasing the dispatcher lock and their deferred wakes.
std::atomic<ULONG> wakesInFlight{0};

uint32_t* FutexWord(std::atomic<uint32_t>& word) {
    return reinterpret_cast<uint32_t*>(&word);
}

// Sleeps while the word still holds `seen` (returns at once when it changed).
void HostSleep(std::atomic<uint32_t>& word, uint32_t seen) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void HostWake(PKTHREAD thread) {
    syscall(SYS_futex, FutexWord(thread->WakeWord), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The wake word: bit 0 says the host thread sleeps on it (or is about to);
// each wake adds kWakeStep and clears that bit.
constexpr uint32_t kHostSleeper = 1;
constexpr uint32_t kWakeStep = 2;

// ---- a woken thread starts where its waker runs ------------------------------------------------
// On the virtual clock the machine's work is a chain: a thread wakes another
// and soon blocks, and the clock moves only once every emulated thread is
// blocked. A woken thread that the host starts on another, idle, host
// processor costs that processor's wake (tens of microseconds in a virtual
// machine) on every link of the chain, while one that waits on its waker's
// processor starts as soon as the waker blocks. So, on the virtual clock and
// with several host processors, a host wake ties the woken thread to the host
// processor its waker runs on (a host call only when that is not where it is
// tied already). A woken thread that then waited longer than a wake on
// another processor could have cost many times over was kept from work that
// really runs in parallel: it gets the machine's mask back and its next
// kFollowSkips host wakes leave it to the host. Host threads that entered the
// kernel from outside are never tied: they are not the machine's to place.
constexpr ULONGLONG kFollowedStartLimitNs = 1'000'000;
constexpr UCHAR kFollowSkips = 16;

// Woken threads tied to each host processor that have not started yet: a
// thread there does not spin for its own wake meanwhile, which would keep
// them off the processor.
std::atomic<uint32_t> startsPendingOn[CPU_SETSIZE];

bool WakesFollowWaker() {
    return K().config.clockMode == ntemu::ClockMode::Virtual && HostProcessorsInUse() >= 2;
}

// Where the host wake of `thread` starts it (lock held): on the calling
// thread's host processor, which is returned when the woken thread's mask
// must be tied there first; -1 otherwise.
int FollowWakerLocked(PKTHREAD thread) {
    if (thread->Kind == ThreadKind::Foreign || !WakesFollowWaker())
        return -1;
    if (thread->FollowSkips > 0) {
        --thread->FollowSkips;
        return -1;
    }
    const int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return -1;
    Kernel& k = K();
    ++k.waitSpins.followingWakes;
    thread->FollowedTo = cpu;
    startsPendingOn[cpu].fetch_add(1, std::memory_order_relaxed);
    if (thread->HostCpu == cpu)
        return -1;
    thread->HostCpu = cpu;
    ++k.waitSpins.followPins;
    return cpu;
}

// A pin the host refuses leaves the thread where it may run; its start is
// still watched as any other's.
void PinAndWake(PKTHREAD thread, int pinTo) {
    if (pinTo >= 0)
        PinHostThread(thread->HostTid, pinTo);
    HostWake(thread);
}

// The woken thread runs again after a host wake that tied it to its waker's
// processor (lock held; released meanwhile when it takes its mask back).
void StartedAfterFollowingWakeLocked(Lock& lock, PKTHREAD thread, ULONGLONG wokeNs) {
    startsPendingOn[thread->FollowedTo].fetch_sub(1, std::memory_order_relaxed);
    thread->FollowedTo = -1;
    if (wokeNs - thread->HostWokenAtNs <= kFollowedStartLimitNs)
        return;
    thread->HostCpu = -1;
    thread->FollowSkips = kFollowSkips;
    ++K().waitSpins.followReleases;
    // Woken: no waker touches the thread until it blocks again.
    lock.unlock();
    UnpinCurrentHostThread();
    lock.lock();
}

// Whether a woken thread waits to start on the calling thread's host processor.
bool StartPendingHere() {
    const int cpu = sched_getcpu();
    return cpu >= 0 && cpu < CPU_SETSIZE && startsPendingOn[cpu].load(std::memory_order_relaxed) != 0;
}

// ---- the spin before the host sleep ----------------------------------------------------------
// A blocked thread whose recent waits for the same object were mostly
// satisfied within microseconds watches its wake word for a while before it
// sleeps on the host (WaitHistory decides); one whose waits are for work
// milliseconds away sleeps at once.
// Tries for the dispatcher lock that the waker is about to release, before
// sleeping on it (a sleep there would cost the host wake the spin saved).
constexpr int kRelockTries = 200;

ULONGLONG HostNs() {
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

// Host processors the machine's threads run on: with one, a spinning thread
// would only keep its waker off the processor.
ULONG HostProcessorsForUs() {
    return HostProcessorsInUse();
}

// Threads spinning now; at most one fewer than the host's processors, so
// that the threads that could wake them keep one.
std::atomic<ULONG> spinners{0};

LONG RunningNow() {
    return __atomic_load_n(&K().running, __ATOMIC_RELAXED);
}

WaitHistory& HistoryFor(PKTHREAD thread, const void* key) {
    for (WaitHistory& history : thread->WaitHistories)
        if (history.key == key)
            return history;
    WaitHistory& slot = thread->WaitHistories[thread->NextWaitHistory];
    thread->NextWaitHistory = static_cast<UCHAR>((thread->NextWaitHistory + 1) % kWaitHistorySlots);
    slot = WaitHistory{};
    slot.key = key;
    return slot;
}

// How long to spin for this wait, 0 for not at all (lock held).
ULONGLONG SpinBudgetNs(WaitHistory* history, ntemu::WaitSpin mode) {
    if (mode == ntemu::WaitSpin::Off || HostProcessorsForUs() < 2 || K().running == 0)
        return 0;
    if (mode == ntemu::WaitSpin::Always)
        return ~0ULL;
    return history ? history->NextSpinNs() : 0;
}

enum class Spin { NotStarted, Woken, Ended, OwnerAsleep };

// The mutex a thread's wait is for, when it waits for one mutex alone.
const KMUTANT* MutexWaitedFor(PKTHREAD thread) {
    if (thread->WaitCount != 1)
        return nullptr;
    const auto* header = static_cast<const DISPATCHER_HEADER*>(thread->WaitBlocks[0].Object);
    return header->Type == MutantObject ? reinterpret_cast<const KMUTANT*>(header) : nullptr;
}

// Whether the mutex's owner may still be on a host processor (read without
// the lock, a hint only). No owner is a hand-over in progress.
bool MutexOwnerOnHost(const KMUTANT* mutex, PKTHREAD self) {
    PKTHREAD owner = __atomic_load_n(&mutex->OwnerThread, __ATOMIC_ACQUIRE);
    return !owner || owner == self || !owner->HostAsleep.load(std::memory_order_relaxed);
}

// Watches the word for a wake until the budget is spent or no other emulated
// thread runs any more (nothing else can wake it before the clock does), or,
// for a mutex wait, until the mutex's owner sleeps on the host (its release
// is a host wake away: sleeping costs no more).
Spin SpinForWake(const std::atomic<uint32_t>& word, uint32_t seen, ULONGLONG startNs, ULONGLONG budgetNs,
                 const KMUTANT* watched, PKTHREAD self) {
    const ULONG limit = HostProcessorsForUs() - 1;
    const bool following = WakesFollowWaker();
    if (following && StartPendingHere())
        return Spin::NotStarted;
    if (spinners.fetch_add(1, std::memory_order_relaxed) >= limit) {
        spinners.fetch_sub(1, std::memory_order_relaxed);
        return Spin::NotStarted;
    }
    Spin outcome = Spin::Ended;
    for (ULONG round = 0;; ++round) {
        if (word.load(std::memory_order_acquire) != seen) {
            outcome = Spin::Woken;
            break;
        }
        if (round % 8 == 7 &&
            (RunningNow() == 0 || HostNs() - startNs >= budgetNs || (following && StartPendingHere())))
            break;
        if (round % 8 == 3 && watched && !MutexOwnerOnHost(watched, self)) {
            outcome = Spin::OwnerAsleep;
            break;
        }
        YieldProcessor();
    }
    spinners.fetch_sub(1, std::memory_order_relaxed);
    return outcome;
}

void RelockAfterSpin(Lock& lock) {
    for (int i = 0; i < kRelockTries; ++i) {
        if (lock.try_lock())
            return;
        YieldProcessor();
    }
    lock.lock();
}

// Ends the emulated thread of a host thread that exits, and owns the thread
// object of a host thread that entered while no kernel was booted.
struct HostThreadGuard {
    bool armed = false;
    std::unique_ptr<_ETHREAD> unbooted;
    ~HostThreadGuard() {
        if (armed && InKernel())
            EndCurrentThread(STATUS_SUCCESS);
    }
};
thread_local HostThreadGuard hostGuard;

void InitializeThreadObject(_ETHREAD* thread) {
    thread->Header.Type = ThreadObject;
    thread->Header.Size = sizeof(_ETHREAD) / sizeof(ULONG);
    thread->Header.SignalState = 0;
    InitializeListHead(&thread->Header.WaitListHead);
    InitializeListHead(&thread->ThreadListEntry);
    InitializeListHead(&thread->KernelApcListHead);
    InitializeListHead(&thread->UserApcListHead);
    InitializeListHead(&thread->MutantListHead);
}

} // namespace

PETHREAD AsEThread(PKTHREAD thread) {
    return static_cast<PETHREAD>(thread);
}

PKTHREAD NewThreadLocked(PEPROCESS process, ThreadKind kind, std::string name) {
    Kernel& k = K();
    auto body = std::make_unique<_ETHREAD>();
    _ETHREAD* thread = body.get();
    InitializeThreadObject(thread);
    thread->ThreadId = k.nextThreadId;
    k.nextThreadId += 4;
    thread->Process = process;
    thread->Kind = kind;
    thread->Name = name.empty() ? "thread " + std::to_string(thread->ThreadId) : std::move(name);
    ULONG processors = k.config.processorCount ? k.config.processorCount : 1;
    thread->ProcessorNumber = (thread->ThreadId / 4) % processors;
    thread->Cid.UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process->UniqueProcessId));
    thread->Cid.UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->ThreadId));
    InsertTailList(&process->ThreadListHead, &thread->ThreadListEntry);
    thread->State = RunState::Running;
    ++k.running;
    ++k.changes;
    k.threads.push_back(std::move(body));
    return thread;
}

void AdoptThread(PKTHREAD thread) {
    tls.thread = thread;
    tls.generation = g_generation.load();
    tls.irql = PASSIVE_LEVEL;
    tls.spinLocks = 0;
    tls.deferredInterrupts = 0;
    thread->HostTid = static_cast<int>(gettid());
    hostGuard.armed = true;
}

PKTHREAD EnterKernelSlow() {
    Kernel& k = K();
    Lock lock(k.lock);
    ULONG generation = g_generation.load();
    if (!k.booted) {
        // No kernel: a thread object of the host thread's own, so that IRQL,
        // spin locks and bug-check catching work in tests that boot nothing.
        if (!hostGuard.unbooted || tls.generation != generation) {
            hostGuard.unbooted = std::make_unique<_ETHREAD>();
            InitializeThreadObject(hostGuard.unbooted.get());
            hostGuard.unbooted->Name = "unbooted host thread";
        }
        tls.thread = hostGuard.unbooted.get();
        tls.generation = generation;
        tls.irql = PASSIVE_LEVEL;
        tls.spinLocks = 0;
        return tls.thread;
    }
    PKTHREAD thread = NewThreadLocked(k.systemProcess, ThreadKind::Foreign, {});
    lock.unlock();
    PlaceCurrentHostThread();
    AdoptThread(thread);
    return thread;
}

PKTHREAD CurrentThread() {
    return CurrentThreadFast();
}

void UnlockAndWakeDeferred(HostLock& lock) {
    DeferredWakes& deferred = deferredWakes;
    PKTHREAD threads[DeferredWakes::kCapacity];
    const ULONG count = deferred.count;
    const bool clock = deferred.clock;
    int pins[DeferredWakes::kCapacity];
    std::copy(deferred.threads, deferred.threads + count, threads);
    std::copy(deferred.pinTo, deferred.pinTo + count, pins);
    deferred.count = 0;
    deferred.clock = false;
    wakesInFlight.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    for (ULONG i = 0; i < count; ++i)
        PinAndWake(threads[i], pins[i]);
    if (clock)
        K().clockWake.notify_one();
    wakesInFlight.fetch_sub(1, std::memory_order_release);
}

void ResetFollowingWakes() {
    for (auto& pending : startsPendingOn)
        pending.store(0, std::memory_order_relaxed);
}

void AwaitDeferredWakesLocked() {
    while (wakesInFlight.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

void WakeClockLocked() {
    deferredWakes.clock = true;
}

void NotifyChangeLocked() {
    Kernel& k = K();
    ++k.changes;
    if (k.running == 0)
        WakeClockLocked();
}

void BlockLocked(Lock& lock, PKTHREAD thread, RunState why) {
    Kernel& k = K();
    thread->State = why;
    thread->Woken = false;
    --k.running;
    if (thread->RunningItem) {
        --thread->Queue->active;
        DispatchWorkLocked(*thread->Queue);
    }
    if (k.running == 0)
        LastRunningThreadBlockedLocked(lock, thread);
    // The unbounded spin is for waits only, not for kernel threads idling.
    const ntemu::WaitSpin mode = k.config.waitSpin == ntemu::WaitSpin::Always && why != RunState::Waiting
                                     ? ntemu::WaitSpin::Adaptive
                                     : k.config.waitSpin;
    const bool adaptive = mode == ntemu::WaitSpin::Adaptive;
    const void* key = thread->WaitCount ? thread->WaitBlocks[0].Object
                      : thread->BlockReason ? static_cast<const void*>(thread->BlockReason)
                                            : static_cast<const void*>(thread);
    WaitHistory* history = adaptive ? &HistoryFor(thread, key) : nullptr;
    const bool backingOff = history && history->spinsSkipped > 0;
    ULONGLONG budgetNs = SpinBudgetNs(history, mode);
    // A mutex held by a thread on a host processor is usually let go within
    // microseconds and handed to the first waiter: waiting for it on the host
    // would leave it owned by a thread that is not running for a host wake's
    // latency while the others queue up behind. Which waiter gets it stays
    // the release's choice, as without the spin.
    const KMUTANT* watched = adaptive ? MutexWaitedFor(thread) : nullptr;
    bool watchingOwner = false;
    if (watched && !budgetNs && !backingOff && HostProcessorsForUs() >= 2 && k.running != 0 &&
        MutexOwnerOnHost(watched, thread)) {
        budgetNs = WaitHistory::kLongestSpinNs;
        watchingOwner = true;
    }
    const ULONGLONG blockedAtNs = adaptive || budgetNs ? HostNs() : 0;
    const bool following = WakesFollowWaker();
    ULONGLONG satisfiedAfterNs = 0;
    bool spun = false, wokenInSpin = false, blockedOnHost = false, ownerWentToSleep = false;
    ULONG sleeps = 0;
    // The wake changes the word under the lock: read before the lock goes, it
    // tells a wake that comes before the host sleep from none.
    while (!thread->Woken) {
        blockedOnHost = true;
        uint32_t seen = thread->WakeWord.load(std::memory_order_relaxed);
        lock.unlock();
        bool changed = false;
        if (budgetNs) {
            const Spin outcome = SpinForWake(thread->WakeWord, seen, blockedAtNs, budgetNs, watched, thread);
            spun = outcome != Spin::NotStarted;
            changed = wokenInSpin = outcome == Spin::Woken;
            ownerWentToSleep = outcome == Spin::OwnerAsleep;
            budgetNs = 0; // once per block
        }
        // Announce the sleep; a wake that came meanwhile makes this fail.
        if (!changed && thread->WakeWord.compare_exchange_strong(seen, seen | kHostSleeper,
                                                                 std::memory_order_acq_rel)) {
            ++sleeps;
            thread->HostAsleep.store(true, std::memory_order_relaxed);
            HostSleep(thread->WakeWord, seen | kHostSleeper);
            const ULONGLONG wokeNs = following ? HostNs() : 0;
            thread->HostAsleep.store(false, std::memory_order_relaxed);
            lock.lock();
            if (thread->FollowedTo >= 0)
                StartedAfterFollowingWakeLocked(lock, thread, wokeNs);
            satisfiedAfterNs = thread->HostWokenAtNs - blockedAtNs;
            continue;
        }
        if (adaptive)
            satisfiedAfterNs = HostNs() - blockedAtNs;
        RelockAfterSpin(lock);
    }
    thread->State = RunState::Running;
    ++k.waitSpins.blocks;
    k.waitSpins.spins += spun ? 1 : 0;
    k.waitSpins.wokenInSpin += wokenInSpin ? 1 : 0;
    k.waitSpins.hostSleeps += sleeps;
    k.waitSpins.mutexOwnerWatches += watchingOwner && spun ? 1 : 0;
    // A wait satisfied before the lock went (by the due events the thread
    // fired itself as the last one running) tells nothing about the host. A
    // watch of a mutex's owner cut short because the owner slept on the host
    // was no spin in vain: the wait counts by how soon it was satisfied.
    if (history && blockedOnHost)
        history->Record(spun && !ownerWentToSleep, wokenInSpin, satisfiedAfterNs);
}

void WakeLocked(PKTHREAD thread) {
    if (thread->Woken)
        return;
    if (thread->State != RunState::Waiting && thread->State != RunState::Idle)
        return;
    Kernel& k = K();
    thread->Woken = true;
    ++k.running;
    ++k.changes;
    if (thread->RunningItem)
        ++thread->Queue->active;
    // Only the waker changes the count (under the lock); the thread sets the
    // sleeper bit only from the count it saw, so an exchange sees whether it
    // went to sleep and clears the bit for its next block.
    const uint32_t before = thread->WakeWord.load(std::memory_order_relaxed);
    const uint32_t was =
        thread->WakeWord.exchange((before + kWakeStep) & ~kHostSleeper, std::memory_order_acq_rel);
    if (!(was & kHostSleeper))
        return; // still spinning (or not yet at its sleep): it sees the change itself
    thread->HostWokenAtNs = HostNs();
    const int pinTo = FollowWakerLocked(thread);
    // Woken on the host when the caller releases the lock.
    DeferredWakes& deferred = deferredWakes;
    if (deferred.count < DeferredWakes::kCapacity) {
        deferred.pinTo[deferred.count] = pinTo;
        deferred.threads[deferred.count++] = thread;
    } else {
        PinAndWake(thread, pinTo);
    }
}

void UnwaitLocked(PKTHREAD thread, NTSTATUS status) {
    for (ULONG i = 0; i < thread->WaitCount; ++i)
        RemoveEntryList(&thread->WaitBlocks[i].WaitListEntry);
    thread->WaitCount = 0;
    thread->BlockReason = nullptr;
    if (thread->HasTimeout) {
        CancelLocked(thread->TimeoutKey);
        thread->HasTimeout = false;
    }
    thread->WaitStatus = status;
    WakeLocked(thread);
}

void RaiseWakeReason(Lock& lock, PKTHREAD thread, NTSTATUS reason) {
    if (reason == kWakeStop) {
        lock.unlock();
        throw ThreadStop{};
    }
    std::unique_ptr<ntemu::BugCheckReport> report = std::move(thread->PendingBugCheck);
    lock.unlock();
    if (!report)
        return;
    if (report->code == DEADLOCK_DETECTED && report->thread == thread)
        BugCheck(report->code, report->parameters[0], report->parameters[1], report->parameters[2],
                 report->parameters[3], report->detail);
    throw BugCheckError{*report};
}

void RaiseRemoteBugCheckIfAny(Lock& lock, PKTHREAD thread) {
    Kernel& k = K();
    if (thread->CatcherDepth == 0 || !k.remote || k.remoteSequence == thread->CatcherRemoteSeq)
        return;
    thread->CatcherRemoteSeq = k.remoteSequence;
    ntemu::BugCheckReport report = *k.remote;
    lock.unlock();
    throw BugCheckError{report};
}

void RefuseBlockWhileStopping(Lock& lock, PKTHREAD thread) {
    if (!K().stopping && !thread->StopRequested)
        return;
    lock.unlock();
    if (thread->Kind == ThreadKind::Foreign) {
        std::fprintf(stderr, "emulated kernel: %s waits while the kernel shuts down\n",
                     DescribeThread(thread).c_str());
        std::abort();
    }
    throw ThreadStop{};
}

void EndCurrentThread(NTSTATUS status) {
    if (!InKernel() || !K().booted)
        return;
    PKTHREAD thread = tls.thread;
    Kernel& k = K();
    RundownApcs(thread);
    NotifyThreadEnded(AsEThread(thread));
    {
        Lock lock(k.lock);
        // A shutdown may have come meanwhile: the body then stays valid
        // until the next boot, but belongs to no session.
        if (!InKernel() || thread->State == RunState::Terminated) {
            tls.thread = nullptr;
            return;
        }
        AbandonMutexesLocked(thread);
        // A thread ended by another's request ends with the status asked for.
        thread->ExitStatus = thread->RequestedExitStatus != STATUS_PENDING ? thread->RequestedExitStatus : status;
        thread->Header.SignalState = 1;
        SignalObjectLocked(&thread->Header);
        if (thread->State == RunState::External)
            --k.external;
        else if (thread->State == RunState::Running)
            --k.running;
        thread->State = RunState::Terminated;
        RemoveEntryList(&thread->ThreadListEntry);
        InitializeListHead(&thread->ThreadListEntry);
        NotifyChangeLocked();
        WakeClockLocked();
    }
    tls.thread = nullptr;
    hostGuard.armed = false;
}

RoutineFrame CaptureFrame() {
    PKTHREAD thread = CurrentThreadFast();
    return {tls.irql, tls.spinLocks, thread->MutexesHeld};
}

void RestoreFrame(const RoutineFrame& frame) {
    tls.irql = frame.irql;
    tls.spinLocks = frame.spinLocks;
}

const char* ProcessName(PEPROCESS process) {
    if (!process)
        return "(none)";
    return process->ImageName.c_str();
}

} // namespace ke

// ---- ExternalWaitScope ----------------------------------------------------------------------------
namespace ntemu {

WaitSpinCounts WaitSpinCountsSinceBoot() {
    std::lock_guard guard(ke::K().lock);
    return ke::K().waitSpins;
}

ExternalWaitScope::ExternalWaitScope() : active_(false) {
    using namespace ke;
    if (!InKernel())
        return;
    Kernel& k = K();
    Lock lock(k.lock);
    PKTHREAD thread = tls.thread;
    if (!k.booted || thread->State != RunState::Running)
        return;
    thread->State = RunState::External;
    --k.running;
    ++k.external;
    if (thread->RunningItem) {
        --thread->Queue->active;
        DispatchWorkLocked(*thread->Queue);
    }
    WakeClockLocked();
    active_ = true;
}

ExternalWaitScope::~ExternalWaitScope() {
    using namespace ke;
    if (!active_ || !InKernel())
        return;
    Kernel& k = K();
    Lock lock(k.lock);
    PKTHREAD thread = tls.thread;
    if (thread->State != RunState::External)
        return;
    thread->State = RunState::Running;
    --k.external;
    ++k.running;
    ++k.changes;
    if (thread->RunningItem)
        ++thread->Queue->active;
}

void SetCurrentThreadName(const std::string& name) {
    PKTHREAD thread = ke::CurrentThreadFast();
    std::lock_guard guard(ke::K().lock);
    thread->Name = name;
}

std::string ThreadName(PKTHREAD thread) {
    if (!thread)
        return "(none)";
    std::lock_guard guard(ke::K().lock);
    return thread->Name;
}

ULONG LiveThreadCount() {
    std::lock_guard guard(ke::K().lock);
    ULONG live = 0;
    for (const auto& thread : ke::K().threads)
        if (thread->State != ke::RunState::Terminated)
            ++live;
    return live;
}

bool ThreadIsWaiting(PKTHREAD thread) {
    std::lock_guard guard(ke::K().lock);
    return thread && thread->State == ke::RunState::Waiting && !thread->Woken;
}

} // namespace ntemu
