// Deferred procedure calls and the emulated processors: each processor is a
// host thread with its own DPC queue that runs the queued DPCs at
// DISPATCH_LEVEL and checks what each one leaves behind.
#include "ke_internal.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <pthread.h>
#include <time.h>

namespace ke {
namespace {

// Processor time the host thread of a processor has used (its own clock, so
// time the host does not run it for does not count).
std::optional<std::chrono::nanoseconds> ProcessorCpuTime(Processor& processor) {
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(processor.host.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
        return std::nullopt;
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

Processor* ChooseProcessorLocked(PRKDPC dpc) {
    Kernel& k = K();
    if (dpc->Number > 0) {
        ULONG number = dpc->Number - 1u;
        if (number >= k.processors.size())
            return nullptr;
        return k.processors[number].get();
    }
    // A DPC queued by a DPC stays on its processor, as on Windows.
    if (InKernel() && tls.thread->OwnProcessor && tls.thread->InDpc)
        return tls.thread->OwnProcessor;
    // From the processor after the last one chosen, round the ring (stepped
    // with a wrap, not a division: this runs for every DPC queued).
    Processor* best = nullptr;
    const size_t count = k.processors.size();
    size_t at = k.nextProcessor < count ? k.nextProcessor : 0;
    for (size_t i = 0; i < count; ++i) {
        Processor* candidate = k.processors[at].get();
        if (!best || candidate->outstanding.size() < best->outstanding.size())
            best = candidate;
        at = at + 1 == count ? 0 : at + 1;
    }
    k.nextProcessor = static_cast<ULONG>(k.nextProcessor + 1 >= count ? 0 : k.nextProcessor + 1);
    return best;
}

// The DPC of `sequence` is no longer queued or running.
void RemoveOutstandingLocked(Processor* processor, ULONGLONG sequence) {
    processor->outstanding.Remove(sequence);
}

void WakeFlushWaitersLocked() {
    Kernel& k = K();
    for (PKTHREAD waiter : k.flushWaiters)
        if (waiter->State == RunState::Waiting && !waiter->Woken)
            UnwaitLocked(waiter, kWakeCondition);
    k.flushWaiters.clear();
}

void RunDpc(PKTHREAD self, Processor* processor, PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context,
            PVOID argument1, PVOID argument2) {
    if (TracingDispatch())
        TraceDispatch(ntemu::DispatchRecord::Kind::Dpc, processor->number, 0,
                      reinterpret_cast<const void*>(routine));
    tls.irql = DISPATCH_LEVEL;
    tls.spinLocks = 0;
    const ULONG mutexes = self->MutexesHeld;
    self->InDpc = true;
    try {
        routine(dpc, context, argument1, argument2);
        if (tls.irql != DISPATCH_LEVEL)
            BugCheck(IRQL_UNEXPECTED_VALUE,
                     static_cast<ULONG_PTR>(tls.irql) << 16 | static_cast<ULONG_PTR>(DISPATCH_LEVEL) << 8,
                     reinterpret_cast<ULONG_PTR>(routine), reinterpret_cast<ULONG_PTR>(dpc), 0,
                     "a DPC routine returned at " + IrqlName(tls.irql));
        if (tls.spinLocks != 0 || self->MutexesHeld != mutexes)
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierLockHeldOnReturn, tls.spinLocks,
                     self->MutexesHeld - mutexes, reinterpret_cast<ULONG_PTR>(routine),
                     "a DPC routine returned holding " + std::to_string(tls.spinLocks) + " spin lock(s)");
    } catch (ThreadStop&) {
    }
    self->InDpc = false;
    tls.irql = DISPATCH_LEVEL;
    tls.spinLocks = 0;
}

// Takes the processor's next DPC off its queue and runs it on the calling
// thread (lock held, released while the routine runs).
void RunNextDpcLocked(Lock& lock, Processor* processor, PKTHREAD self) {
    auto* dpc = CONTAINING_RECORD(RemoveHeadList(&processor->queue), KDPC, DpcListEntry);
    const ULONGLONG sequence = dpc->QueueSequence;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    // Dequeued before it runs, so the routine may queue it again.
    dpc->DpcData = nullptr;
    lock.unlock();
    RunDpc(self, processor, dpc, routine, context, argument1, argument2);
    lock.lock();
    RemoveOutstandingLocked(processor, sequence);
    WakeFlushWaitersLocked();
}

void ProcessorMain(Processor* processor) {
    AdoptThread(processor->thread);
    PKTHREAD self = processor->thread;
    Kernel& k = K();
    Lock lock(k.lock);
    tls.irql = DISPATCH_LEVEL;
    while (!k.stopping) {
        if (IsListEmpty(&processor->queue) || processor->borrowedBy) {
            BlockLocked(lock, self, RunState::Idle);
            continue;
        }
        RunNextDpcLocked(lock, processor, self);
    }
}

bool ProcessorIdleLocked(const Processor* processor) {
    return !processor->borrowedBy && processor->thread->State == RunState::Idle && !processor->thread->Woken;
}

// A blocked thread fires the clock's events on its host thread and its own
// wait has ended meanwhile: the DPCs still to run go to their processors'
// own threads, so that a DPC that waits for what the woken thread does next
// (on another processor, on a real machine) does not hold it up (lock held).
bool FiringThreadWokenLocked() {
    PKTHREAD stepper = K().clockStepper;
    return stepper && stepper->Woken;
}

// The clock thread runs an idle processor's queue until it is empty, as that
// processor: its number, DPCs queued from its DPCs stay on it, and no other
// thread runs the processor's DPCs meanwhile.
void RunQueueAsLocked(Lock& lock, Processor* processor, PKTHREAD self) {
    Kernel& k = K();
    processor->borrowedBy = self;
    const ULONG ownNumber = self->ProcessorNumber;
    self->ProcessorNumber = processor->number;
    self->OwnProcessor = processor;
    self->State = RunState::Running;
    ++k.running;
    while (!IsListEmpty(&processor->queue) && !k.stopping && !FiringThreadWokenLocked())
        RunNextDpcLocked(lock, processor, self);
    --k.running;
    self->State = RunState::Idle;
    self->OwnProcessor = nullptr;
    self->ProcessorNumber = ownNumber;
    processor->borrowedBy = nullptr;
    if (!IsListEmpty(&processor->queue))
        WakeLocked(processor->thread);
    tls.irql = PASSIVE_LEVEL;
    tls.spinLocks = 0;
}

bool FlushDoneLocked(const std::vector<ULONGLONG>& marks) {
    Kernel& k = K();
    for (size_t i = 0; i < k.processors.size(); ++i) {
        const auto& outstanding = k.processors[i]->outstanding;
        if (!outstanding.empty() && outstanding.Oldest() <= marks[i])
            return false;
    }
    return true;
}

} // namespace

BOOLEAN InsertQueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2) {
    Kernel& k = K();
    if (dpc->DpcData)
        return FALSE;
    if (k.processors.empty())
        return FALSE;
    Processor* processor = ChooseProcessorLocked(dpc);
    if (!processor)
        return FALSE;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->DpcData = processor;
    dpc->QueueSequence = processor->nextSequence++;
    processor->outstanding.Add(dpc->QueueSequence);
    if (dpc->Importance == HighImportance)
        InsertHeadList(&processor->queue, &dpc->DpcListEntry);
    else
        InsertTailList(&processor->queue, &dpc->DpcListEntry);
    if (processor->borrowedBy)
        return TRUE; // the thread that runs the queue takes it
    if (InKernel() && tls.thread->RunsDpcsInline && ProcessorIdleLocked(processor)) {
        // The clock thread runs it after the event, without waking the processor.
        if (!processor->heldForInline) {
            processor->heldForInline = true;
            processor->nextInline = nullptr;
            (k.inlineLast ? k.inlineLast->nextInline : k.inlineFirst) = processor;
            k.inlineLast = processor;
        }
        return TRUE;
    }
    WakeLocked(processor->thread);
    if (InKernel() && tls.thread->CollectsWokenProcessors && processor != tls.thread->OwnProcessor)
        tls.thread->WokenProcessors.push_back(processor);
    return TRUE;
}

void AwaitWokenProcessorsLocked(Lock& lock) {
    PKTHREAD self = tls.thread;
    if (self->WokenProcessors.empty())
        return;
    Kernel& k = K();
    // Taken off the thread's list, whose room goes back to it afterwards (so
    // that the next event's processors do not go to the heap).
    std::vector<Processor*> woken;
    woken.swap(self->WokenProcessors);
    struct GiveBack {
        std::vector<Processor*>& woken;
        PKTHREAD self;
        ~GiveBack() {
            if (self->WokenProcessors.empty()) {
                woken.clear();
                self->WokenProcessors.swap(woken);
            }
        }
    } giveBack{woken, self};
    // A DPC that spins for something this thread holds (a driver's own lock
    // loop, which the kernel cannot see as it sees spin-lock spins) would
    // wait for ever: this thread goes on once the processor has spent 50 ms
    // of its own processor time on it. Counting the processor's time, not
    // host time, keeps a processor thread the host merely did not run from
    // making the clock move on under its DPC (which made runs differ).
    constexpr auto kSpinGiveUp = std::chrono::milliseconds(50);
    for (Processor* processor : woken) {
        std::optional<std::chrono::nanoseconds> usedBefore;
        for (;;) {
            PKTHREAD thread = processor->thread;
            const bool idle = thread->State == RunState::Idle && !thread->Woken;
            if (idle || k.stopping || processor->borrowedBy || thread->SpinningOnLock.load(std::memory_order_relaxed))
                break;
            const auto used = ProcessorCpuTime(*processor);
            if (!used || (usedBefore && *used - *usedBefore > kSpinGiveUp))
                break;
            if (!usedBefore)
                usedBefore = used;
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
    }
}

void RunInlineDpcsLocked(Lock& lock) {
    Kernel& k = K();
    PKTHREAD self = tls.thread;
    // Each pass takes what the DPCs of the pass before queued to other processors.
    while (k.inlineFirst) {
        Processor* pending = k.inlineFirst;
        k.inlineFirst = k.inlineLast = nullptr;
        while (pending) {
            Processor* processor = pending;
            // Read before its queue runs: a DPC run now may hold it anew.
            pending = processor->nextInline;
            processor->nextInline = nullptr;
            processor->heldForInline = false;
            if (IsListEmpty(&processor->queue))
                continue;
            if (!k.stopping && !FiringThreadWokenLocked() && ProcessorIdleLocked(processor))
                RunQueueAsLocked(lock, processor, self);
            else if (!processor->borrowedBy)
                WakeLocked(processor->thread);
        }
    }
}

void StartProcessors() {
    Kernel& k = K();
    Lock lock(k.lock);
    KeNumberProcessors = static_cast<CCHAR>(k.config.processorCount);
    // Every session chooses processors the same way from its start, so runs repeat.
    k.nextProcessor = 0;
    for (ULONG i = 0; i < k.config.processorCount; ++i) {
        auto processor = std::make_unique<Processor>();
        processor->number = i;
        InitializeListHead(&processor->queue);
        processor->thread =
            NewThreadLocked(k.systemProcess, ThreadKind::Processor, "DPC processor " + std::to_string(i));
        processor->thread->ProcessorNumber = i;
        processor->thread->OwnProcessor = processor.get();
        processor->thread->Priority = HIGH_PRIORITY;
        k.processors.push_back(std::move(processor));
    }
    for (auto& processor : k.processors)
        processor->host = StartHostThread(ProcessorMain, processor.get());
}

void StopProcessors() {
    Kernel& k = K();
    {
        std::lock_guard guard(k.lock);
        for (auto& processor : k.processors)
            WakeLocked(processor->thread);
    }
    for (auto& processor : k.processors)
        if (processor->host.joinable())
            processor->host.join();
    Lock lock(k.lock);
    // The clock thread may still be inside a DPC it runs for a processor.
    auto borrowed = [&] {
        for (auto& processor : k.processors)
            if (processor->borrowedBy)
                return true;
        return false;
    };
    while (borrowed()) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    k.processors.clear();
    k.inlineFirst = k.inlineLast = nullptr;
    k.flushWaiters.clear();
}

} // namespace ke

using namespace ke;

CCHAR KeNumberProcessors = 2;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = DpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    Dpc->QueueSequence = 0;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) {
    Dpc->Importance = static_cast<UCHAR>(Importance);
}

VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number) {
    const ULONG count = K().booted ? K().config.processorCount : static_cast<ULONG>(KeNumberProcessors);
    if (Number < 0 || static_cast<ULONG>(Number) >= count)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierBadProcessorNumber,
                 reinterpret_cast<ULONG_PTR>(Dpc), static_cast<ULONG_PTR>(Number), 0,
                 "KeSetTargetProcessorDpc to a processor the machine does not have");
    Dpc->Number = static_cast<USHORT>(Number + 1);
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    Kernel& k = K();
    if (!k.booted) {
        std::fprintf(stderr, "emulated kernel: KeInsertQueueDpc without a booted kernel "
                             "(hold an ntemu::KernelSession)\n");
        std::abort();
    }
    std::lock_guard guard(k.lock);
    return InsertQueueDpcLocked(Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    std::lock_guard guard(K().lock);
    auto* processor = static_cast<Processor*>(Dpc->DpcData);
    if (!processor)
        return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    RemoveOutstandingLocked(processor, Dpc->QueueSequence);
    Dpc->DpcData = nullptr;
    WakeFlushWaitersLocked();
    return TRUE;
}

VOID KeFlushQueuedDpcs() {
    PKTHREAD thread = CurrentThreadFast();
    RequireIrqlAtMost(PASSIVE_LEVEL, 0);
    Kernel& k = K();
    Lock lock(k.lock);
    std::vector<ULONGLONG> marks;
    for (auto& processor : k.processors)
        marks.push_back(processor->nextSequence - 1);
    while (!FlushDoneLocked(marks)) {
        RaiseRemoteBugCheckIfAny(lock, thread);
        RefuseBlockWhileStopping(lock, thread);
        thread->BlockReason = "KeFlushQueuedDpcs";
        thread->WaitCount = 0;
        thread->WaitAlertable = FALSE;
        k.flushWaiters.push_back(thread);
        BlockLocked(lock, thread, RunState::Waiting);
        NTSTATUS status = thread->WaitStatus;
        if (status == kWakeBugCheck || status == kWakeStop) {
            std::erase(k.flushWaiters, thread);
            RaiseWakeReason(lock, thread, status);
            lock.lock();
        }
    }
}
