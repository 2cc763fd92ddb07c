// The driver-wide polling timer. Cards join its pass once they are started;
// until then a pass has no card to tick.
#include "frame.h"

VOID PollTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto* record = static_cast<DriverRecord*>(DeferredContext);
    if (InterlockedCompareExchange(&record->PollBusy, 1, 0) != 0) {
        InterlockedIncrement(&record->PollMisses);
        return;
    }
    InterlockedExchange(&record->PollBusy, 0);
}

VOID StopDriverTimers(DriverRecord* Record) {
    // A pass may re-arm the timer while it runs: cancel, let running DPCs
    // finish, then cancel whatever they armed.
    KeCancelTimer(&Record->PollTimer);
    KeRemoveQueueDpc(&Record->PollDpc);
    KeFlushQueuedDpcs();
    KeCancelTimer(&Record->PollTimer);
    KeRemoveQueueDpc(&Record->PollDpc);
}
