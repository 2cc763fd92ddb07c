// Asynchronous procedure calls: queueing to a thread, delivery in the target
// thread when it waits, and the rundown of what is still queued when the
// thread ends.
#include "ke_internal.h"

#include <nt/pool.h>

namespace ke {
namespace {

PLIST_ENTRY ListFor(PKTHREAD thread, KPROCESSOR_MODE mode) {
    return mode == UserMode ? &thread->UserApcListHead : &thread->KernelApcListHead;
}

// Takes the first APC of the list out (lock not held on entry).
PKAPC TakeFirst(PKTHREAD thread, KPROCESSOR_MODE mode) {
    std::lock_guard guard(K().lock);
    PLIST_ENTRY head = ListFor(thread, mode);
    if (IsListEmpty(head))
        return nullptr;
    PKAPC apc = CONTAINING_RECORD(RemoveHeadList(head), KAPC, ApcListEntry);
    apc->Inserted = FALSE;
    return apc;
}

void RunApc(PKAPC apc, KIRQL kernelRoutineIrql, KPROCESSOR_MODE mode = KernelMode) {
    PKNORMAL_ROUTINE normal = apc->NormalRoutine;
    PVOID context = apc->NormalContext;
    PVOID argument1 = apc->SystemArgument1;
    PVOID argument2 = apc->SystemArgument2;
    if (apc->KernelRoutine) {
        KIRQL saved = tls.irql;
        tls.irql = kernelRoutineIrql;
        apc->KernelRoutine(apc, &normal, &context, &argument1, &argument2);
        tls.irql = saved;
    }
    if (!normal)
        return;
    // Inside a system service the user-mode routine is only a value of the
    // process's table: the user-mode dispatcher resolves and calls it once
    // the service has returned, outside the kernel.
    if (mode == UserMode && InSystemService()) {
        CurrentThreadFast()->PendingUserCalls.push_back({normal, context, argument1, argument2});
        return;
    }
    normal(context, argument1, argument2);
}

void Rundown(PKAPC apc) {
    if (apc->RundownRoutine)
        apc->RundownRoutine(apc);
    else
        ExFreePool(apc);
}

} // namespace

bool HasKernelApcLocked(PKTHREAD thread) {
    return !IsListEmpty(&thread->KernelApcListHead);
}
bool HasUserApcLocked(PKTHREAD thread) {
    return !IsListEmpty(&thread->UserApcListHead);
}

void DeliverUserApcs(PKTHREAD thread) {
    while (PKAPC apc = TakeFirst(thread, UserMode))
        RunApc(apc, APC_LEVEL, UserMode);
}

void DeliverKernelApcs(PKTHREAD thread) {
    while (PKAPC apc = TakeFirst(thread, KernelMode))
        RunApc(apc, APC_LEVEL);
}

void RundownUserApcs(PKTHREAD thread) {
    while (PKAPC apc = TakeFirst(thread, UserMode))
        Rundown(apc);
}

void RundownApcs(PKTHREAD thread) {
    while (PKAPC apc = TakeFirst(thread, UserMode))
        Rundown(apc);
    while (PKAPC apc = TakeFirst(thread, KernelMode))
        Rundown(apc);
}

} // namespace ke

using namespace ke;

VOID KeInitializeApc(PRKAPC Apc, PRKTHREAD Thread, KAPC_ENVIRONMENT Environment,
                     PKKERNEL_ROUTINE KernelRoutine, PKRUNDOWN_ROUTINE RundownRoutine,
                     PKNORMAL_ROUTINE NormalRoutine, KPROCESSOR_MODE ApcMode, PVOID NormalContext) {
    Apc->Type = ApcObject;
    Apc->Size = sizeof(KAPC);
    Apc->Thread = Thread;
    Apc->ApcStateIndex = static_cast<CCHAR>(Environment);
    Apc->KernelRoutine = KernelRoutine;
    Apc->RundownRoutine = RundownRoutine;
    Apc->NormalRoutine = NormalRoutine;
    // An APC without a normal routine is a special kernel APC.
    Apc->ApcMode = NormalRoutine ? ApcMode : KernelMode;
    Apc->NormalContext = NormalRoutine ? NormalContext : nullptr;
    Apc->SystemArgument1 = nullptr;
    Apc->SystemArgument2 = nullptr;
    Apc->Inserted = FALSE;
    Apc->ApcListEntry.Flink = Apc->ApcListEntry.Blink = nullptr;
}

BOOLEAN KeInsertQueueApc(PRKAPC Apc, PVOID SystemArgument1, PVOID SystemArgument2, KPRIORITY Increment) {
    UNREFERENCED_PARAMETER(Increment);
    RequireIrqlAtMost(DISPATCH_LEVEL, reinterpret_cast<ULONG_PTR>(Apc));
    std::lock_guard guard(K().lock);
    PKTHREAD thread = Apc->Thread;
    if (!thread || Apc->Inserted || thread->State == RunState::Terminated)
        return FALSE;
    Apc->SystemArgument1 = SystemArgument1;
    Apc->SystemArgument2 = SystemArgument2;
    Apc->Inserted = TRUE;
    InsertTailList(ListFor(thread, Apc->ApcMode), &Apc->ApcListEntry);
    const bool waiting = thread->State == RunState::Waiting && !thread->Woken;
    if (!waiting)
        return TRUE;
    if (Apc->ApcMode == UserMode) {
        if (thread->WaitAlertable && thread->WaitMode == UserMode)
            UnwaitLocked(thread, STATUS_USER_APC);
    } else if (thread->MutexesHeld == 0 || !Apc->NormalRoutine) {
        UnwaitLocked(thread, kWakeKernelApc);
    }
    return TRUE;
}

BOOLEAN KeRemoveQueueApc(PRKAPC Apc) {
    std::lock_guard guard(K().lock);
    if (!Apc->Inserted)
        return FALSE;
    RemoveEntryList(&Apc->ApcListEntry);
    Apc->Inserted = FALSE;
    return TRUE;
}
