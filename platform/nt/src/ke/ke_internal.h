// Private state of the kernel core, shared by its sources under src/ke and
// src/ps: the bodies of threads and processes, the dispatcher lock, the
// per-thread fast state, the clock's event queue, processors and work queues.
#pragma once

#include <nt/ex.h>
#include <ntemu/clock.h>
#include <ntemu/kernel.h>

#include "event_queue.h"
#include "host_lock.h"
#include "host_placement.h"
#include "wait_history.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ke {

enum class ThreadKind : UCHAR {
    Foreign,   // a host thread that called into the kernel
    Processor, // an emulated processor running DPCs
    Worker,    // a system worker thread
    System,    // made by PsCreateSystemThread
    Clock,     // fires the clock's events and runs device events
    Hosted,    // made by ntemu::EmulatedThread
};

enum class RunState : UCHAR {
    Running,
    Waiting,  // in a kernel wait
    Idle,     // a kernel thread with nothing to do
    External, // blocked outside the kernel (ntemu::ExternalWaitScope)
    Terminated,
};

// Per thread: the histories of its waits for that many objects.
constexpr ULONG kWaitHistorySlots = 4;

struct Processor;
struct WorkQueue;

// Why a blocked thread was woken, beyond the wait results.
constexpr NTSTATUS kWakeKernelApc = STATUS_KERNEL_APC;
constexpr NTSTATUS kWakeBugCheck = static_cast<NTSTATUS>(0xE0000001L);
constexpr NTSTATUS kWakeStop = static_cast<NTSTATUS>(0xE0000002L);
constexpr NTSTATUS kWakeCondition = static_cast<NTSTATUS>(0xE0000003L);

// Thrown to end a kernel-owned thread's current routine (a bug check that was
// recorded, a shutdown); caught where the kernel called into driver code.
struct ThreadStop {};
// Thrown by PsTerminateSystemThread.
struct ThreadExit {
    NTSTATUS status;
};
// Thrown to a thread with a catcher armed.
struct BugCheckError {
    ntemu::BugCheckReport report;
};

// A user-mode APC's normal routine delivered inside a system service: it is
// called on the way back to user mode, by the user-mode APC dispatcher.
struct UserCall {
    PKNORMAL_ROUTINE routine; // as queued: a value of the process's routine table
    PVOID context;
    PVOID argument1;
    PVOID argument2;
};

// A routine of a process's own table, which user mode hands to the kernel as
// a 32-bit value; IoCompletion ones are PIO_APC_ROUTINEs.
struct UserRoutine {
    PVOID routine;
    bool ioCompletion;
};

} // namespace ke

struct _KPROCESS {
    DISPATCHER_HEADER Header; // signalled when the process has ended
    LIST_ENTRY ThreadListHead;
};

struct _EPROCESS : _KPROCESS {
    ULONG UniqueProcessId = 0;
    std::string ImageName;
    std::u16string UserName;
    bool Administrator = false;
    bool ExitProcessCalled = false;
    NTSTATUS ExitStatus = STATUS_PENDING;
    bool Freed = false; // given back by its owner; the memory stays until shutdown
    std::vector<ke::UserRoutine> UserRoutines; // guarded by the dispatcher lock
};

struct _KTHREAD {
    DISPATCHER_HEADER Header; // signalled when the thread has ended
    ULONG ThreadId = 0;
    PEPROCESS Process = nullptr;
    LIST_ENTRY ThreadListEntry;
    KPRIORITY Priority = 8;
    ke::ThreadKind Kind = ke::ThreadKind::Foreign;
    ULONG ProcessorNumber = 0;
    std::string Name;

    // Guarded by the dispatcher lock.
    ke::RunState State = ke::RunState::Running;
    bool Woken = false;
    NTSTATUS WaitStatus = STATUS_SUCCESS;
    PKWAIT_BLOCK WaitBlocks = nullptr;
    ULONG WaitCount = 0;
    WAIT_TYPE WaitType = WaitAny;
    BOOLEAN WaitAlertable = FALSE;
    KPROCESSOR_MODE WaitMode = KernelMode;
    const char* BlockReason = nullptr; // a wait on no object ("KeFlushQueuedDpcs")
    bool HasTimeout = false;
    ke::EventKey TimeoutKey{};
    ULONGLONG TimeoutExact = 0;
    KWAIT_BLOCK InlineWaitBlocks[THREAD_WAIT_OBJECTS];
    LIST_ENTRY KernelApcListHead;
    LIST_ENTRY UserApcListHead;
    bool Alerted[2] = {false, false};
    LIST_ENTRY MutantListHead; // KMUTANTs it owns
    ULONG MutexesHeld = 0;
    std::unique_ptr<ntemu::BugCheckReport> PendingBugCheck;
    ULONG CatcherDepth = 0;
    ULONGLONG CatcherRemoteSeq = 0;
    bool StopRequested = false;
    NTSTATUS ExitStatus = STATUS_PENDING;
    bool InDpc = false;
    ke::WorkQueue* Queue = nullptr; // workers: their queue
    bool Assigned = false;          // workers: told to take the next item
    bool RunningItem = false;       // workers: inside an item's routine
    ke::Processor* OwnProcessor = nullptr;
    // The clock thread while it fires events: DPCs it queues to an idle
    // processor are run by itself afterwards, not handed to the processor.
    bool RunsDpcsInline = false;
    // A thread that moves the virtual clock itself (a stall, AdvanceClock):
    // the processors it woke for the DPCs of the events it fired, which it
    // lets finish before it moves the clock on.
    bool CollectsWokenProcessors = false;
    std::vector<ke::Processor*> WokenProcessors;
    // Spinning for a spin lock another thread holds (read without the lock).
    std::atomic<bool> SpinningOnLock{false};
    // The word the host thread watches while the emulated thread is blocked:
    // every wake adds kWakeStep to it (under the dispatcher lock); bit 0
    // (kHostSleeper) is set by the thread itself just before it sleeps on the
    // word (a futex), so that a wake calls the host only when it must.
    std::atomic<uint32_t> WakeWord{0};
    // Its host thread sleeps on the wake word (set and cleared by itself, read
    // without the lock by waiters for a mutex it owns: while it is off the
    // host's processors, the hand-over of the mutex is a host wake away).
    std::atomic<bool> HostAsleep{false};
    // Host time (ns) of the last wake that found the thread asleep on the
    // host (dispatcher lock): how soon after its block the wait was satisfied.
    ULONGLONG HostWokenAtNs = 0;
    // The host side of a wake on the virtual clock (FollowWakerLocked in
    // threads.cpp). The host thread's id, written by itself when it takes
    // the object.
    int HostTid = 0;
    // The host processor its host mask is tied to, -1 for the machine's mask
    // (dispatcher lock).
    int HostCpu = -1;
    // The host processor its last host wake started it on, -1 for none
    // (dispatcher lock).
    int FollowedTo = -1;
    // Host wakes left that start it wherever the host puts it (after one that
    // waited too long behind its waker; dispatcher lock).
    UCHAR FollowSkips = 0;
    // The thread's own, read and written by itself only.
    ke::WaitHistory WaitHistories[ke::kWaitHistorySlots];
    UCHAR NextWaitHistory = 0;
    // Its process is ending: its user-mode waits and system services fail and
    // it unwinds to its start on its way back to user mode. Written under the
    // dispatcher lock; the thread's own checks at the system-call entry and
    // return read it without the lock (a check that misses a request made at
    // that instant is the same as one that came just before it).
    std::atomic<bool> Terminating{false};
    // The exit status another thread asked for when it ended this one
    // (TerminateThread); STATUS_PENDING when none did (dispatcher lock).
    NTSTATUS RequestedExitStatus = STATUS_PENDING;
    std::vector<ke::UserCall> PendingUserCalls; // touched by the thread itself only
};

struct _ETHREAD : _KTHREAD {
    CLIENT_ID Cid{};
};

namespace ke {

// The calling host thread's state that the hot paths (IRQL, spin locks) need
// without any lock.
struct FastState {
    PKTHREAD thread;
    ULONG generation;
    KIRQL irql;
    ULONG spinLocks;
    ULONG deferredInterrupts; // vectors waiting for the IRQL to drop
};
// Initial-exec: the hot paths reach it without a call into the TLS resolver.
extern constinit thread_local FastState tls __attribute__((tls_model("initial-exec")));
// Changes at every boot and shutdown; a thread object of another generation is stale.
extern std::atomic<ULONG> g_generation;

// Host wakes that the calling thread decided on while it held the dispatcher
// lock: they are carried out when it releases the lock. A host thread woken
// at once would find the lock still taken and go back to sleep on it, one
// more pair of host task switches per wake.
struct DeferredWakes {
    static constexpr ULONG kCapacity = 16;
    PKTHREAD threads[kCapacity];
    int pinTo[kCapacity]; // the host processor to tie it to first, -1 for none
    ULONG count;
    bool clock; // the clock thread's condition
};
extern constinit thread_local DeferredWakes deferredWakes __attribute__((tls_model("initial-exec")));
// The calling thread fires a device event and holds the kernel's spare event
// slot (Kernel::eventSpare): the next event its callback schedules goes
// there without the dispatcher lock, and is queued when the thread next
// takes the lock (which gives the slot back when it is still unused).
extern constinit thread_local bool holdsEventSpare __attribute__((tls_model("initial-exec")));
// Queues the spare slot's event, or gives the slot back (lock held; the
// calling thread holds the spare).
void SettleEventSpareLocked();
// At boot: no woken thread waits to start on any host processor.
void ResetFollowingWakes();
// Releases the lock, then carries out and clears the calling thread's
// deferred wakes.
void UnlockAndWakeDeferred(HostLock& lock);
// Waits until no thread is between releasing the lock and its deferred wakes
// (lock held): the thread bodies those touch stay valid until then.
void AwaitDeferredWakesLocked();

// How long a thread that finds the dispatcher lock taken spins for it before
// it sleeps on the host (where the machine has more than one host
// processor): several times as long as the lock is held at most on the
// kernel's usual paths, less than a host sleep and wake across processors
// costs.
constexpr std::chrono::nanoseconds kDispatcherLockSpin = std::chrono::microseconds(10);

// The dispatcher lock: a host lock whose release carries out the host wakes
// deferred while it was held.
class DispatcherLock {
public:
    void lock() {
        mutex_.lock();
        if (holdsEventSpare) [[unlikely]]
            SettleEventSpareLocked();
    }
    bool try_lock() {
        if (!mutex_.try_lock())
            return false;
        if (holdsEventSpare) [[unlikely]]
            SettleEventSpareLocked();
        return true;
    }
    void unlock() {
        if (deferredWakes.count == 0 && !deferredWakes.clock) [[likely]]
            mutex_.unlock();
        else
            UnlockAndWakeDeferred(mutex_);
    }

private:
    HostLock mutex_;
};

// The sequences of a processor's DPCs that are queued or running, in
// ascending order. A processor hands out sequences in ascending order, so a
// new one goes at the end; the list keeps its room, so queueing and running
// DPCs do not go to the heap once it has grown to the most DPCs outstanding.
class OutstandingDpcs {
public:
    bool empty() const { return sequences_.empty(); }
    size_t size() const { return sequences_.size(); }
    // The oldest (not empty).
    ULONGLONG Oldest() const { return sequences_.front(); }
    void Add(ULONGLONG sequence) {
        if (sequences_.empty() || sequences_.back() < sequence) [[likely]]
            sequences_.push_back(sequence);
        else
            sequences_.insert(std::lower_bound(sequences_.begin(), sequences_.end(), sequence), sequence);
    }
    void Remove(ULONGLONG sequence) {
        auto at = std::lower_bound(sequences_.begin(), sequences_.end(), sequence);
        if (at != sequences_.end() && *at == sequence)
            sequences_.erase(at);
    }

private:
    std::vector<ULONGLONG> sequences_;
};

struct Processor {
    ULONG number = 0;
    PKTHREAD thread = nullptr;
    LIST_ENTRY queue;
    ULONGLONG nextSequence = 1;
    OutstandingDpcs outstanding;
    std::thread host;
    // Another thread runs this processor's queue for it while its own thread
    // stays idle (one DPC at a time still).
    PKTHREAD borrowedBy = nullptr;
    bool heldForInline = false; // queued to by the clock thread, not woken
    Processor* nextInline = nullptr; // the next one held for the clock thread
};

struct WorkQueue {
    const char* name = "";
    LIST_ENTRY items;
    std::vector<PKTHREAD> workers;
    ULONG active = 0; // workers inside an item and not blocked
    KPRIORITY priority = 12;
};

struct ClockEvent {
    enum class Kind { Timer, Timeout, Device } kind = Kind::Device;
    PKTIMER timer = nullptr;
    PKTHREAD thread = nullptr;
    std::function<void()> callback;
    ULONGLONG exact = 0; // the time asked for, before rounding to the timer tick
};

constexpr ULONG kDefaultResolution = 156250; // 15.625 ms
constexpr ULONG kFinestResolution = 10000;   // 1 ms
constexpr ULONG kMaxWorkersPerQueue = 16;

struct Kernel {
    DispatcherLock lock; // everything below unless noted
    std::atomic<bool> booted{false};
    ntemu::KernelConfig config;
    bool stopping = false;
    std::vector<std::unique_ptr<_ETHREAD>> threads;
    std::vector<std::unique_ptr<_EPROCESS>> processes;
    // The bodies of the last session, kept until the next boot for host
    // threads that finish after a shutdown.
    std::vector<std::unique_ptr<_ETHREAD>> graveyardThreads;
    std::vector<std::unique_ptr<_EPROCESS>> graveyardProcesses;
    PEPROCESS systemProcess = nullptr;
    LONG running = 0;  // emulated threads in RunState::Running
    LONG external = 0; // in RunState::External
    ULONG nextThreadId = 8;
    ULONG nextProcessId = 100;
    ULONGLONG changes = 0; // counts wakes and new threads, for the deadlock check

    // Clock.
    std::atomic<ULONGLONG> now{0}; // virtual interrupt time
    std::chrono::steady_clock::time_point realStart;
    LONGLONG bootSystemTime = 0;
    // Timer expirations, wait time-outs and device events; a device event's
    // id is its sequence.
    EventQueue<ClockEvent> events;
    std::atomic<ULONG> resolution{kDefaultResolution};
    std::multiset<ULONG> resolutionRequests;
    std::condition_variable_any clockWake; // notified through WakeClockLocked
    std::thread clockHost;
    PKTHREAD clockThread = nullptr;
    // A blocked thread that moves the clock on for the clock thread (as the
    // clock thread), while no emulated thread runs; the clock thread waits
    // meanwhile.
    PKTHREAD clockStepper = nullptr;
    // The host time the clock thread sleeps until (real and paced); none while
    // it does not sleep for host time.
    std::chrono::steady_clock::time_point clockSleepsUntil{};
    ntemu::ClockWakeCounts clockWakes; // since boot
    // A slot of the clock's queue kept for the device event that the callback
    // of the event being fired schedules (the card's next one, as a rule):
    // the callback fills it without the dispatcher lock, and the firing thread
    // queues it when it next takes the lock, under the sequence reserved
    // before the callback ran, which is the one the event would have got
    // (the firing thread gives the slot back as soon as it takes the lock for
    // anything else first, so its own events keep their order). Another
    // thread that cancels the event meanwhile marks it here.
    struct EventSpare {
        static constexpr uint8_t kUnused = 0, kFilled = 1, kCancelled = 2;
        bool held = false; // reserved by a firing thread
        // Whether the last callback that had the slot used it: callbacks that
        // schedule nothing first (or nothing at all) are not given one, but
        // for one event in 64, to see whether that changed.
        bool usedLast = true;
        uint32_t passedOver = 0;
        EventQueue<ClockEvent>::Reservation reservation;
        // Written by the holder alone until it publishes kFilled; kCancelled
        // is written under the lock.
        std::atomic<uint8_t> state{kUnused};
        ULONGLONG due = 0;
        ClockEvent event;
    } eventSpare;

    // Processors and DPCs.
    std::vector<std::unique_ptr<Processor>> processors;
    ULONG nextProcessor = 0;
    std::vector<PKTHREAD> flushWaiters;
    // The processors held for the clock thread, in queueing order (linked
    // through Processor::nextInline: each is held once at a time).
    Processor* inlineFirst = nullptr;
    Processor* inlineLast = nullptr;

    // Work items and the host threads of workers and system threads.
    WorkQueue queues[2];
    std::vector<std::thread> hosts;

    // Bug checks.
    ULONG catchersArmed = 0;
    std::unique_ptr<ntemu::BugCheckReport> recorded;
    ULONGLONG remoteSequence = 0;
    std::unique_ptr<ntemu::BugCheckReport> remote;

    ntemu::IoWorkItemHooks ioHooks;

    ntemu::WaitSpinCounts waitSpins; // since boot
};

// The one kernel (never destroyed, so host threads may end in any order).
// Inline: every kernel path reaches it, most of them several times.
inline Kernel& K() {
    static Kernel* const kernel = new Kernel;
    return *kernel;
}
using Lock = std::unique_lock<DispatcherLock>;

// ---- threads ----------------------------------------------------------------------------
// The caller's thread object, made on first use (the host thread enters the kernel).
PKTHREAD CurrentThread();
PKTHREAD EnterKernelSlow();
inline PKTHREAD CurrentThreadFast() {
    FastState& state = tls;
    if (state.thread && state.generation == g_generation.load(std::memory_order_relaxed)) [[likely]]
        return state.thread;
    return EnterKernelSlow();
}
// True when the caller is an emulated thread of this session.
inline bool InKernel() {
    return tls.thread && tls.generation == g_generation.load(std::memory_order_relaxed);
}
// A new process object with the given id, kept in the kernel's process list (lock held).
PEPROCESS NewProcessLocked(ULONG id);
// A new thread object, counted as running from now (lock held).
PKTHREAD NewThreadLocked(PEPROCESS process, ThreadKind kind, std::string name);
// Binds the calling host thread to a thread object made for it.
void AdoptThread(PKTHREAD thread);
// Ends the calling thread's object: APC rundown, hooks, signalled, no longer counted.
void EndCurrentThread(NTSTATUS status);
PETHREAD AsEThread(PKTHREAD thread);
const char* ProcessName(PEPROCESS process);

// Blocks the thread until another wakes it (lock held throughout, released while asleep).
void BlockLocked(Lock& lock, PKTHREAD thread, RunState why);
void WakeLocked(PKTHREAD thread);
// Wakes the clock thread when the caller releases the lock (lock held).
void WakeClockLocked();
// Takes the thread out of its wait with that status and wakes it.
void UnwaitLocked(PKTHREAD thread, NTSTATUS status);
// After a wake for a bug check or a stop: raises it (unlocks first).
void RaiseWakeReason(Lock& lock, PKTHREAD thread, NTSTATUS reason);
// Before blocking a thread with a catcher armed: a bug check on another
// thread ends its wait at once.
void RaiseRemoteBugCheckIfAny(Lock& lock, PKTHREAD thread);
// A thread that would block while the kernel shuts down: a kernel or hosted
// thread is ended (ThreadStop), any other stops the program with a message.
void RefuseBlockWhileStopping(Lock& lock, PKTHREAD thread);
void NotifyChangeLocked();

// Verifies what a routine the kernel called left behind.
struct RoutineFrame {
    KIRQL irql;
    ULONG spinLocks;
    ULONG mutexes;
};
RoutineFrame CaptureFrame();
void RestoreFrame(const RoutineFrame& frame);

// ---- bug checks --------------------------------------------------------------------------
[[noreturn]] void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4,
                           std::string detail = {});
std::string DescribeThread(PKTHREAD thread);
std::string IrqlName(KIRQL irql);

// ---- dispatcher ---------------------------------------------------------------------------
void SignalObjectLocked(PDISPATCHER_HEADER header);
void AbandonMutexesLocked(PKTHREAD thread);
const char* ObjectTypeName(UCHAR type);
NTSTATUS WaitInternal(ULONG count, PVOID objects[], WAIT_TYPE waitType, KPROCESSOR_MODE mode,
                      BOOLEAN alertable, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlocks, const char* reason);
// Verifier: the caller must be at or below `maximum`.
void RequireIrqlAtMost(KIRQL maximum, ULONG_PTR what);

// ---- APCs ------------------------------------------------------------------------------------
void DeliverUserApcs(PKTHREAD thread);
void DeliverKernelApcs(PKTHREAD thread);
void RundownApcs(PKTHREAD thread);
void RundownUserApcs(PKTHREAD thread);
bool HasKernelApcLocked(PKTHREAD thread);
bool HasUserApcLocked(PKTHREAD thread);

// ---- user mode (src/ps/user_mode.cpp) ----------------------------------------------------------
// True while the calling thread runs a system service for user mode.
bool InSystemService();
// Marks the process's threads as terminating and ends their user-mode waits.
void TerminateProcessThreads(PEPROCESS process);
// Waits until no other thread of the process runs kernel code any more: each
// has ended, or is blocked (a kernel wait, idle, or outside the kernel). A
// thread that was inside a system service when its process was ended goes on
// with that service until it returns; the process's handles and views may go
// only after that. Bounded by two seconds of host time, for a thread that
// runs user code and never enters the kernel again.
void AwaitProcessThreadsStopped(PEPROCESS process);

// ---- clock --------------------------------------------------------------------------------
ULONGLONG Now();
ULONGLONG RoundToTick(ULONGLONG exact);
// Interrupt time of a wait or timer due time (negative relative, positive absolute).
ULONGLONG DueFromInterval(LONGLONG interval);
EventKey ScheduleLocked(ClockEvent&& event, ULONGLONG due);
void CancelLocked(const EventKey& key);
void StartClock();
void StopClock();
void ExpireTimerLocked(PKTIMER timer);
// Moves the virtual clock to `target` on the calling thread, firing what falls due.
void AdvanceOnCaller(ULONGLONG target);
// The clock thread's deadlock check (lock held, every thread blocked, nothing due).
void CheckDeadlockLocked();
// The calling thread's block left no emulated thread running (lock held):
// on the virtual and paced clocks it fires the due events itself, as the
// clock thread would, until an emulated thread runs again (perhaps itself);
// what it leaves, and on the real clock everything, it hands to the clock
// thread.
void LastRunningThreadBlockedLocked(Lock& lock, PKTHREAD thread);
// Wakes the clock thread when what it waits for may have changed (lock held),
// unless it will wake in time by itself or a blocked thread fires for it.
void NotifyClockLocked();

// ---- DPCs and work ------------------------------------------------------------------------
void StartProcessors();
void StopProcessors();
BOOLEAN InsertQueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2);
// The clock thread, after an event: runs the DPCs it queued to processors
// that are still idle, on itself, as those processors (lock held, released
// while a routine runs); wakes the processors that meanwhile woke up.
void RunInlineDpcsLocked(Lock& lock);
// A thread that moved the virtual clock and woke processors for the DPCs of
// the events it fired waits (lock released meanwhile) until they are idle
// again, so that the DPCs see the clock where the events left it: runs
// repeat. It goes on without them after a while, or when one spins for a
// spin lock (perhaps the caller's own).
void AwaitWokenProcessorsLocked(Lock& lock);
void InitializeWorkQueuesLocked();
void DispatchWorkLocked(WorkQueue& queue);
void StopWorkers();

// ---- interrupts ------------------------------------------------------------------------------
void DeliverDeferredInterrupts();
void ResetInterrupts();

// ---- the dispatch trace (src/ke/trace.cpp) --------------------------------------------------
inline bool TracingDispatch() {
    return K().config.traceDispatch;
}
void TraceDispatch(ntemu::DispatchRecord::Kind kind, ULONG processor, ULONG vector, const void* routine);
void ResetDispatchTrace();

// ---- subsystems ------------------------------------------------------------------------------
std::vector<ntemu::Subsystem> SubsystemsInOrder();
void NotifyProcessCreated(PEPROCESS process);
void NotifyProcessEnded(PEPROCESS process);
void NotifyThreadEnded(PETHREAD thread);

} // namespace ke
