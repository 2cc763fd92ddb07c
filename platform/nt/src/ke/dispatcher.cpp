// Dispatcher objects and waits: events, mutexes, semaphores, the signal
// states of timers, threads and processes, KeWaitFor*Objects with WaitAny and
// WaitAll, time-outs, alerts and the APC wake-ups of a wait.
#include "ke_internal.h"

#include <cstdio>
#include <cstdlib>

namespace ke {
namespace {

// Goes by the header's type byte alone. A new type listed here also needs a case in SatisfyFor if
// a wait on it uses up its signal, because the default there leaves the object signalled.
bool IsWaitable(UCHAR type) {
    switch (type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case ProcessObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return true;
    default:
        return false;
    }
}

// A mutex also counts as signalled for the thread that owns it, so an owner can take it again
// without blocking on itself. For other threads it has to be free.
bool IsSignaledFor(PDISPATCHER_HEADER header, PKTHREAD thread) {
    if (header->Type == MutantObject)
        return header->SignalState > 0 || reinterpret_cast<PKMUTANT>(header)->OwnerThread == thread;
    return header->SignalState > 0;
}

// Applies a satisfied wait's side effect; STATUS_ABANDONED for a mutex whose
// last owner ended while holding it.
NTSTATUS SatisfyFor(PDISPATCHER_HEADER header, PKTHREAD thread) {
    // Callers hold the lock and have just seen IsSignaledFor return true for the same thread. The
    // cases change the state without testing it again.
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        header->SignalState = 0;
        return STATUS_SUCCESS;
    case SemaphoreObject:
        --header->SignalState;
        return STATUS_SUCCESS;
    case MutantObject: {
        auto* mutex = reinterpret_cast<PKMUTANT>(header);
        // The state counts down from 1: 1 is free, 0 is owned once, -1 is owned twice. Only the
        // owner gets past IsSignaledFor at 0 or below, so a result other than 0 means a nested
        // acquisition, and the ownership data below is already in place.
        --header->SignalState;
        if (header->SignalState != 0)
            return STATUS_SUCCESS;
        mutex->OwnerThread = thread;
        // AbandonMutexesLocked walks this list when it gives up a thread's mutexes. MutexesHeld
        // counts mutexes and not nested acquisitions, and WaitInternal delivers no kernel APC
        // while it is above zero.
        InsertTailList(&thread->MutantListHead, &mutex->MutantListEntry);
        ++thread->MutexesHeld;
        // The flag is cleared as it is reported, so just the first new owner learns of it. That
        // thread owns the mutex all the same and has to release it.
        if (mutex->Abandoned) {
            mutex->Abandoned = FALSE;
            return STATUS_ABANDONED;
        }
        return STATUS_SUCCESS;
    }
    // Notification events and timers, threads and processes stay signalled, so one signal can
    // satisfy every waiter.
    default:
        return STATUS_SUCCESS;
    }
}

PDISPATCHER_HEADER HeaderOf(PVOID object) {
    return static_cast<PDISPATCHER_HEADER>(object);
}

// WaitAll: every object signalled for the thread, then satisfied together.
bool TrySatisfyAllLocked(PKTHREAD thread, ULONG count, PVOID objects[], NTSTATUS* status) {
    // The test of all objects comes before the first change, so a wait that fails on its last
    // object has taken nothing from the earlier ones.
    for (ULONG i = 0; i < count; ++i)
        if (!IsSignaledFor(HeaderOf(objects[i]), thread))
            return false;
    // An abandoned mutex changes the result for the whole wait, without saying which object it
    // was. TrySatisfyAnyLocked, in contrast, adds the index.
    NTSTATUS result = STATUS_WAIT_0;
    for (ULONG i = 0; i < count; ++i)
        if (SatisfyFor(HeaderOf(objects[i]), thread) == STATUS_ABANDONED)
            result = STATUS_ABANDONED_WAIT_0;
    *status = result;
    return true;
}

bool TrySatisfyAnyLocked(PKTHREAD thread, ULONG count, PVOID objects[], NTSTATUS* status) {
    // The lowest signalled index wins and the other objects keep their state. If objects 1 and 2
    // of three are signalled, the status is STATUS_WAIT_0 + 1 and object 2 is not touched.
    for (ULONG i = 0; i < count; ++i) {
        PDISPATCHER_HEADER header = HeaderOf(objects[i]);
        if (!IsSignaledFor(header, thread))
            continue;
        NTSTATUS satisfied = SatisfyFor(header, thread);
        *status = static_cast<NTSTATUS>(
            (satisfied == STATUS_ABANDONED ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + i);
        return true;
    }
    return false;
}

// The objects of a thread's wait, from its wait blocks.
bool WaitAllSatisfiableLocked(PKTHREAD thread) {
    for (ULONG i = 0; i < thread->WaitCount; ++i)
        if (!IsSignaledFor(HeaderOf(thread->WaitBlocks[i].Object), thread))
            return false;
    return true;
}

// Valid only straight after WaitAllSatisfiableLocked returned true under the same hold of the
// lock, since it takes each object without testing it.
NTSTATUS SatisfyWaitAllLocked(PKTHREAD thread) {
    NTSTATUS result = STATUS_WAIT_0;
    for (ULONG i = 0; i < thread->WaitCount; ++i)
        if (SatisfyFor(HeaderOf(thread->WaitBlocks[i].Object), thread) == STATUS_ABANDONED)
            result = STATUS_ABANDONED_WAIT_0;
    return result;
}

// Uses up the alert it reports. A kernel alert ends a wait of either mode and is looked at first;
// a user alert counts only for a UserMode wait. If both are pending, the user alert stays for a
// later call.
bool AlertPendingLocked(PKTHREAD thread, KPROCESSOR_MODE mode) {
    if (thread->Alerted[KernelMode]) {
        thread->Alerted[KernelMode] = false;
        return true;
    }
    if (mode == UserMode && thread->Alerted[UserMode]) {
        thread->Alerted[UserMode] = false;
        return true;
    }
    return false;
}

[[noreturn]] void WaitAtRaisedIrql(PVOID object, KIRQL irql, PKTHREAD thread) {
    if (thread->InDpc)
        BugCheck(ATTEMPTED_SWITCH_FROM_DPC, reinterpret_cast<ULONG_PTR>(object), irql, 0, 0,
                 "a DPC routine waits with a non-zero time-out");
    BugCheck(IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(object), irql, 0, 0,
             "a wait with a non-zero time-out at " + IrqlName(irql));
}

// Runs before WaitInternal takes the lock. Without a caller's array the wait blocks come from the
// thread's own InlineWaitBlocks, hence the lower limit. A count of zero passes, because
// KeDelayExecutionThread waits on no object.
void ValidateWait(ULONG count, PVOID objects[], PKWAIT_BLOCK waitBlocks, PLARGE_INTEGER timeout,
                  PKTHREAD thread) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && !waitBlocks))
        BugCheck(0x0000000CUL /* MAXIMUM_WAIT_OBJECTS_EXCEEDED */, count,
                 reinterpret_cast<ULONG_PTR>(waitBlocks), 0, 0,
                 "too many objects for the wait (a wait block array is needed above 3)");
    for (ULONG i = 0; i < count; ++i)
        if (!objects[i] || !IsWaitable(HeaderOf(objects[i])->Type))
            BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierBadWaitArgument, count,
                     reinterpret_cast<ULONG_PTR>(objects[i]), i,
                     "a wait on something that is not a dispatcher object");
    KIRQL irql = tls.irql;
    // A zero time-out only polls and never blocks, so it is allowed at any IRQL. A null time-out
    // means waiting for ever and is refused here like any non-zero one.
    if (irql >= DISPATCH_LEVEL && (!timeout || timeout->QuadPart != 0))
        WaitAtRaisedIrql(count ? objects[0] : nullptr, irql, thread);
}

// Reached only when a wait would really block: polls, elapsed time-outs and waits on signalled
// objects have returned before, and so work without a booted kernel.
[[noreturn]] void NotBooted() {
    std::fprintf(stderr, "emulated kernel: a wait would block, but no kernel is booted "
                         "(hold an ntemu::KernelSession)\n");
    std::abort();
}

} // namespace

const char* ObjectTypeName(UCHAR type) {
    switch (type) {
    case EventNotificationObject:
        return "notification event";
    case EventSynchronizationObject:
        return "synchronization event";
    case MutantObject:
        return "mutex";
    case ProcessObject:
        return "process";
    case SemaphoreObject:
        return "semaphore";
    case ThreadObject:
        return "thread";
    case TimerNotificationObject:
        return "notification timer";
    case TimerSynchronizationObject:
        return "synchronization timer";
    default:
        return "object";
    }
}

// Hands the object to its waiters in the order they came, until its signal is used up. A
// synchronization event goes back to 0 with the first waiter satisfied; a semaphore at 2 with
// three WaitAny waiters wakes two; a notification event stays at 1 and wakes all of those. The
// caller holds the lock and has already set the new state.
void SignalObjectLocked(PDISPATCHER_HEADER header) {
    PLIST_ENTRY head = &header->WaitListHead;
    PLIST_ENTRY entry = head->Flink;
    while (entry != head && header->SignalState > 0) {
        auto* block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        PKTHREAD thread = block->Thread;
        if (header->Type == MutantObject && !IsSignaledFor(header, thread)) {
            entry = entry->Flink;
            continue;
        }
        if (block->WaitType == WaitAny) {
            // The signalling thread takes the object on the waiter's behalf, before the waiter
            // runs. No other thread can get in between, and the waiter only returns the status
            // given here.
            NTSTATUS satisfied = SatisfyFor(header, thread);
            NTSTATUS status = static_cast<NTSTATUS>(
                (satisfied == STATUS_ABANDONED ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + block->WaitKey);
            UnwaitLocked(thread, status);
            // Start again at the head: the woken thread's blocks leave the list, and a thread that
            // named the object twice had two of them here, so a saved next entry could be stale.
            entry = head->Flink;
            continue;
        }
        // A WaitAll waiter that still lacks another object is passed over and takes nothing, so
        // the signal stays available to the waiters behind it.
        if (WaitAllSatisfiableLocked(thread)) {
            NTSTATUS status = SatisfyWaitAllLocked(thread);
            UnwaitLocked(thread, status);
            entry = head->Flink;
            continue;
        }
        entry = entry->Flink;
    }
}

void AbandonMutexesLocked(PKTHREAD thread) {
    while (!IsListEmpty(&thread->MutantListHead)) {
        // The entry leaves the old owner's list before the signal below, because
        // SignalObjectLocked may give the mutex to a waiter at once and link the same entry into
        // that thread's list.
        PLIST_ENTRY entry = RemoveHeadList(&thread->MutantListHead);
        auto* mutex = CONTAINING_RECORD(entry, KMUTANT, MutantListEntry);
        mutex->OwnerThread = nullptr;
        mutex->Abandoned = TRUE;
        // Set to free outright, whatever the nesting: a mutex taken three times goes from -2
        // straight to 1.
        mutex->Header.SignalState = 1;
        SignalObjectLocked(&mutex->Header);
    }
    thread->MutexesHeld = 0;
}

// Each pass of the loop deals with APCs and alerts, then tries to take the objects, and only if
// that fails queues the wait blocks and blocks. A thread woken with a final status returns it as
// it is, since the waker has already taken the objects for it; the internal wake reasons lead to
// another pass. With a count of zero only the time-out, an alert or an APC ends the wait.
NTSTATUS WaitInternal(ULONG count, PVOID objects[], WAIT_TYPE waitType, KPROCESSOR_MODE mode,
                      BOOLEAN alertable, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlocks,
                      const char* reason) {
    PKTHREAD thread = CurrentThreadFast();
    ValidateWait(count, objects, waitBlocks, timeout, thread);
    const bool poll = timeout && timeout->QuadPart == 0;
    const bool forever = !timeout;
    Kernel& k = K();
    // Worked out once, before the loop, so that a wake-up for an APC does not restart a relative
    // time-out. An interval of -50000 at time 1000000 gives 1050000, and a pass that begins at
    // 1020000 still waits for 1050000. For a poll or an endless wait the 0 is not used.
    const ULONGLONG due = forever || poll ? 0 : DueFromInterval(timeout->QuadPart);
    PKWAIT_BLOCK blocks = waitBlocks ? waitBlocks : thread->InlineWaitBlocks;
    Lock lock(k.lock);
    for (;;) {
        // The lock is dropped while the APC routines run, so everything is looked at afresh
        // afterwards. Holding a mutex or running at a raised IRQL puts the delivery off.
        if (HasKernelApcLocked(thread) && tls.irql == PASSIVE_LEVEL && thread->MutexesHeld == 0) {
            lock.unlock();
            DeliverKernelApcs(thread);
            lock.lock();
            continue;
        }
        // A thread of an ending process does not wait in user mode any more.
        if (mode == UserMode && thread->Terminating)
            return STATUS_THREAD_IS_TERMINATING;
        // Alerts and user APCs come before the objects, so a wait that ends this way leaves a
        // signalled object untaken.
        if (alertable && AlertPendingLocked(thread, mode))
            return STATUS_ALERTED;
        if (alertable && mode == UserMode && HasUserApcLocked(thread)) {
            lock.unlock();
            DeliverUserApcs(thread);
            return STATUS_USER_APC;
        }
        NTSTATUS status;
        if (count > 0 && waitType == WaitAny && TrySatisfyAnyLocked(thread, count, objects, &status))
            return status;
        // The count test matters here: with no objects the check loop would find nothing to refuse
        // and the wait would succeed at once.
        if (count > 0 && waitType == WaitAll && TrySatisfyAllLocked(thread, count, objects, &status))
            return status;
        // Tested after the objects, so a signalled object wins over a time-out that has already
        // elapsed. A poll ends here without ever queuing a block.
        if (poll || (!forever && due <= Now()))
            return STATUS_TIMEOUT;
        if (!k.booted)
            NotBooted();
        // Both calls come before the first block is linked, so leaving through them keeps no block
        // of this wait in an object's list.
        RaiseRemoteBugCheckIfAny(lock, thread);
        RefuseBlockWhileStopping(lock, thread);

        for (ULONG i = 0; i < count; ++i) {
            PKWAIT_BLOCK block = &blocks[i];
            block->Thread = thread;
            block->Object = objects[i];
            // SignalObjectLocked adds this index to the status of a WaitAny wait.
            block->WaitKey = static_cast<USHORT>(i);
            block->WaitType = static_cast<UCHAR>(waitType);
            // The blocks form a ring, the last one pointing back to the first. A single block
            // points to itself.
            block->NextWaitBlock = i + 1 < count ? &blocks[i + 1] : &blocks[0];
            // Adding at the tail makes SignalObjectLocked serve waiters first come, first served.
            InsertTailList(&HeaderOf(objects[i])->WaitListHead, &block->WaitListEntry);
        }
        thread->WaitBlocks = blocks;
        thread->WaitCount = count;
        thread->WaitType = waitType;
        thread->WaitAlertable = alertable;
        thread->WaitMode = mode;
        thread->BlockReason = reason;
        if (!forever) {
            ClockEvent event;
            event.kind = ClockEvent::Kind::Timeout;
            event.thread = thread;
            thread->TimeoutExact = due;
            // The queue rounds the expiry up to a timer tick, while TimeoutExact keeps the exact
            // value. With a resolution of 10000, a due time of 1234567 fires at 1240000.
            thread->TimeoutKey = ScheduleLocked(std::move(event), due);
            thread->HasTimeout = true;
        }
        BlockLocked(lock, thread, RunState::Waiting);
        status = thread->WaitStatus;
        // These are reasons to look again and not results: the next pass delivers the APC or tests
        // the objects once more, against the same due time.
        if (status == kWakeKernelApc || status == kWakeCondition)
            continue;
        if (status == kWakeBugCheck || status == kWakeStop) {
            RaiseWakeReason(lock, thread, status);
            // RaiseWakeReason gives up the lock, and the loop expects to hold it at the top of
            // each pass.
            lock.lock();
            continue;
        }
        if (status == STATUS_USER_APC) {
            lock.unlock();
            DeliverUserApcs(thread);
            return STATUS_USER_APC;
        }
        return status;
    }
}

} // namespace ke

using namespace ke;

// ---- events ----------------------------------------------------------------------------------------
namespace {

// Sets an event that is not yet signalled and satisfies its waiters; the
// state before is the result (lock held).
LONG SignalEventLocked(PRKEVENT event) {
    // A signalled event is left alone: the waiters still in its list are WaitAll waits that lack
    // some other object.
    LONG previous = event->Header.SignalState;
    if (previous == 0) {
        event->Header.SignalState = 1;
        SignalObjectLocked(&event->Header);
    }
    return previous;
}

} // namespace

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Size = sizeof(KEVENT) / sizeof(ULONG);
    Event->Header.Absolute = 0;
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
    // The list is emptied without a look at what it held, so no thread may be waiting on an event
    // that is initialised again.
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Event));
    // Setting a signalled event changes nothing (a waiter it could satisfy
    // would have been satisfied when it was set), so it needs no lock; the
    // state is only ever changed under the lock.
    if (const LONG state = __atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE); state > 0)
        return state;
    std::lock_guard guard(K().lock);
    // Another thread may have set the event since the test above, so the state is read again under
    // the lock and the result comes from that second read.
    return SignalEventLocked(Event);
}

// Clearing an event that is not signalled changes nothing either.
VOID KeClearEvent(PRKEVENT Event) {
    if (__atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE) == 0)
        return;
    std::lock_guard guard(K().lock);
    Event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT Event) {
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Event));
    if (__atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE) == 0)
        return 0;
    std::lock_guard guard(K().lock);
    // Read again, because a waiter may have used up the signal between the test above and the
    // lock. The result is then 0.
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_ACQUIRE);
}

// Satisfies the threads waiting at this moment and clears the event under one hold of the lock, so
// a thread that arrives later finds it unset. With nobody waiting the pulse leaves no trace, and
// an event that was already set is merely cleared.
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Event));
    std::lock_guard guard(K().lock);
    LONG previous = SignalEventLocked(Event);
    Event->Header.SignalState = 0;
    return previous;
}

// ---- mutexes ---------------------------------------------------------------------------------------
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(ULONG);
    Mutex->Header.Absolute = 0;
    Mutex->Header.Inserted = 0;
    // 1 means free. Acquisitions count down from here and releases count back up, so the state
    // never exceeds 1.
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    InitializeListHead(&Mutex->MutantListEntry);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
    Mutex->Level = Level;
}

// Returns the state before the release, so 0 tells the caller that the mutex is now free or handed
// on. After two acquisitions the state is -1: the first release returns -1 and keeps ownership,
// the second returns 0 and gives the mutex up.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Wait);
    PKTHREAD thread = CurrentThreadFast();
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Mutex));
    Lock lock(K().lock);
    if (Mutex->OwnerThread != thread || Mutex->Header.SignalState > 0) {
        // Read while the lock is still held, since the owner may change once it is released for
        // the report.
        PKTHREAD owner = Mutex->OwnerThread;
        lock.unlock();
        BugCheck(THREAD_NOT_MUTEX_OWNER, reinterpret_cast<ULONG_PTR>(Mutex),
                 reinterpret_cast<ULONG_PTR>(owner), reinterpret_cast<ULONG_PTR>(thread), 0,
                 owner ? "the mutex is owned by " + DescribeThread(owner)
                       : std::string("the mutex is not owned"));
    }
    LONG previous = Mutex->Header.SignalState;
    ++Mutex->Header.SignalState;
    if (Mutex->Header.SignalState == 1) {
        // Ownership is cleared before the signal. SignalObjectLocked may make a waiter the owner
        // straight away, and clearing afterwards would wipe out the new owner and its list entry.
        Mutex->OwnerThread = nullptr;
        RemoveEntryList(&Mutex->MutantListEntry);
        InitializeListHead(&Mutex->MutantListEntry);
        --thread->MutexesHeld;
        SignalObjectLocked(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    return __atomic_load_n(&Mutex->Header.SignalState, __ATOMIC_ACQUIRE);
}

// ---- semaphores ------------------------------------------------------------------------------------
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.Size = sizeof(KSEMAPHORE) / sizeof(ULONG);
    Semaphore->Header.Absolute = 0;
    Semaphore->Header.Inserted = 0;
    Semaphore->Header.SignalState = Count;
    InitializeListHead(&Semaphore->Header.WaitListHead);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait) {
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Semaphore));
    Lock lock(K().lock);
    LONG previous = Semaphore->Header.SignalState;
    // Written as a subtraction because previous + Adjustment could overflow. With a limit of 5 and
    // a count of 3, releasing 2 passes (3 > 3 is false) and releasing 3 stops here (3 > 2).
    if (Adjustment < 0 || previous > Semaphore->Limit - Adjustment) {
        lock.unlock();
        BugCheck(KMODE_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
                 reinterpret_cast<ULONG_PTR>(Semaphore), static_cast<ULONG_PTR>(Adjustment),
                 static_cast<ULONG_PTR>(previous), "KeReleaseSemaphore beyond the semaphore's limit");
    }
    Semaphore->Header.SignalState += Adjustment;
    // If the count was already above zero, the waiters left in the list are WaitAll waits held up
    // by another object, and a higher count does not help them.
    if (previous == 0 && Adjustment > 0)
        SignalObjectLocked(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    return __atomic_load_n(&Semaphore->Header.SignalState, __ATOMIC_ACQUIRE);
}

// ---- waits -----------------------------------------------------------------------------------------
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    UNREFERENCED_PARAMETER(WaitReason);
    // The array may live on the stack: the wait blocks keep the object pointer itself and not the
    // array's address.
    PVOID objects[1] = {Object};
    return WaitInternal(1, objects, WaitAny, WaitMode, Alertable, Timeout, nullptr, nullptr);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    UNREFERENCED_PARAMETER(WaitReason);
    // WaitInternal would take a count of zero as a plain delay, and without a time-out no object
    // could ever end it.
    if (Count == 0)
        BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierBadWaitArgument, 0,
                 reinterpret_cast<ULONG_PTR>(WaitBlockArray), 0, "KeWaitForMultipleObjects with no object");
    return WaitInternal(Count, Object, WaitType, WaitMode, Alertable, Timeout, WaitBlockArray, nullptr);
}

BOOLEAN KeAlertThread(PKTHREAD Thread, KPROCESSOR_MODE AlertMode) {
    std::lock_guard guard(K().lock);
    const int mode = AlertMode == UserMode ? UserMode : KernelMode;
    BOOLEAN previous = Thread->Alerted[mode] ? TRUE : FALSE;
    // A thread that is already woken but has not run yet still has the state Waiting. Its status
    // must not be replaced, so the alert is kept for later instead.
    const bool waiting = Thread->State == RunState::Waiting && !Thread->Woken && Thread->WaitAlertable;
    // A kernel alert ends an alertable wait of either mode, a user alert only one made in
    // UserMode. An alert that ends a wait is used up by it and sets no flag; otherwise the flag
    // waits for AlertPendingLocked or KeTestAlertThread.
    if (waiting && (mode == KernelMode || Thread->WaitMode == UserMode)) {
        UnwaitLocked(Thread, STATUS_ALERTED);
        return previous;
    }
    Thread->Alerted[mode] = true;
    return previous;
}

BOOLEAN KeTestAlertThread(KPROCESSOR_MODE AlertMode) {
    PKTHREAD thread = CurrentThreadFast();
    // The lock makes reading and clearing one step, so an alert sent at the same moment is either
    // reported now or left pending, and not lost.
    std::lock_guard guard(K().lock);
    const int mode = AlertMode == UserMode ? UserMode : KernelMode;
    BOOLEAN previous = thread->Alerted[mode] ? TRUE : FALSE;
    thread->Alerted[mode] = false;
    return previous;
}
