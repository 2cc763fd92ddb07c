// The driver-wide polling timer: a one-shot 250 microsecond timer, re-armed at
// the end of each pass while cards use it, that runs every polled card's
// periodic work at a system timer resolution of 1 millisecond.
#include "frame.h"
#include "cardlife.h"
#include "cardobj.h"
#include "cardpoll.h"

namespace {

void ArmPollTimer(DriverRecord* record) {
    LARGE_INTEGER due;
    due.QuadPart = POLL_TIMER_DUE_TIME;
    KeSetTimer(&record->PollTimer, due, &record->PollDpc);
}

// PolledListBusy keeps PolledCards from changing during a pass. Held at DISPATCH_LEVEL.
void TakePolledList(DriverRecord* record) {
    while (InterlockedCompareExchange(&record->PolledListBusy, 1, 0) != 0)
        YieldProcessor();
}

void ReleasePolledList(DriverRecord* record) {
    InterlockedExchange(&record->PolledListBusy, 0);
}

bool IsPolled(TCardObject* card) {
    return card && card->CardRecord && card->CardRecord->Polled;
}

// Cancels the timer and, where the caller may wait, lets a running pass end
// and cancels whatever that pass armed.
void CancelPollTimer(DriverRecord* record) {
    KeCancelTimer(&record->PollTimer);
    KeRemoveQueueDpc(&record->PollDpc);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
        return;
    KeFlushQueuedDpcs();
    KeCancelTimer(&record->PollTimer);
    KeRemoveQueueDpc(&record->PollDpc);
}

} // namespace

NTSTATUS AddPolledCard(CardRecord* Record) {
    DriverRecord* driver = Record->Owner;
    auto* item = static_cast<TCardObject**>(AllocPoolItem(driver->PolledCards));
    if (!item)
        return STATUS_INSUFFICIENT_RESOURCES;
    *item = Record->CardObject;
    AppendPoolItem(driver->PolledCards, item);
    InterlockedExchange(&Record->Polled, 1);
    return STATUS_SUCCESS;
}

VOID RemovePolledCard(TCardObject* Card) {
    if (!Card || !Card->CardRecord)
        return;
    CardRecord* record = Card->CardRecord;
    DriverRecord* driver = record->Owner;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    TakePolledList(driver);
    for (PVOID item = FirstPoolItem(driver->PolledCards); item;
         item = NextPoolItem(driver->PolledCards, item)) {
        if (*static_cast<TCardObject**>(item) == Card) {
            RemovePoolItem(driver->PolledCards, item);
            ReleasePoolItem(driver->PolledCards, item);
            break;
        }
    }
    InterlockedExchange(&record->Polled, 0);
    ReleasePolledList(driver);
    KeLowerIrql(oldIrql);
}

VOID EnableCardPoll(TCardObject* Card) {
    if (!Card)
        return;
    if (InterlockedDecrement(&Card->PollHolds) == 0 && IsPolled(Card))
        StartPollTimer();
}

VOID DisableCardPoll(TCardObject* Card) {
    if (!Card)
        return;
    if (InterlockedIncrement(&Card->PollHolds) == 1 && IsPolled(Card))
        StopPollTimer();
}

VOID StartPollTimer() {
    DriverRecord* record = TheDriverRecord;
    if (!record)
        return;
    if (InterlockedIncrement(&record->PollUsers) != 1)
        return;
    ExSetTimerResolution(POLL_TIMER_RESOLUTION, TRUE);
    ArmPollTimer(record);
}

VOID StopPollTimer() {
    DriverRecord* record = TheDriverRecord;
    if (!record)
        return;
    if (InterlockedDecrement(&record->PollUsers) != 0)
        return;
    CancelPollTimer(record);
    // The 1 ms resolution costs the whole system: it goes with the last user.
    ExSetTimerResolution(POLL_TIMER_RESOLUTION, FALSE);
}

VOID PollTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto* record = static_cast<DriverRecord*>(DeferredContext);
    // A pass still running re-arms the timer itself.
    if (InterlockedCompareExchange(&record->PollBusy, 1, 0) != 0) {
        InterlockedIncrement(&record->PollMisses);
        return;
    }
    TakePolledList(record);
    for (PVOID item = FirstPoolItem(record->PolledCards); item;
         item = NextPoolItem(record->PolledCards, item)) {
        TCardObject* card = *static_cast<TCardObject**>(item);
        if (card->PollHolds == 0)
            CardPollTick(card);
    }
    ReleasePolledList(record);
    InterlockedExchange(&record->PollBusy, 0);
    // Once the last user has stopped the timer, nothing may arm it again.
    if (record->PollUsers > 0)
        ArmPollTimer(record);
}

VOID SuspendCardPolling(TCardObject* Card) {
    if (!Card || !Card->CardRecord)
        return;
    DriverRecord* driver = Card->CardRecord->Owner;
    // The hold goes on while no pass runs over the list, so no tick of the
    // card starts after this point. The timer itself is stopped back at the
    // caller's level, where its DPCs can be flushed.
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    TakePolledList(driver);
    const bool lastHold = InterlockedIncrement(&Card->PollHolds) == 1 && IsPolled(Card);
    ReleasePolledList(driver);
    KeLowerIrql(oldIrql);
    if (lastHold)
        StopPollTimer();
    while (Card->DpcActive != 0)
        KeStallExecutionProcessor(1);
}

VOID ResumeCardPolling(TCardObject* Card) {
    EnableCardPoll(Card);
}

VOID StopDriverTimers(DriverRecord* Record) {
    // Cards left at unload still count as users: the timer and its
    // resolution go all the same.
    if (InterlockedExchange(&Record->PollUsers, 0) > 0)
        ExSetTimerResolution(POLL_TIMER_RESOLUTION, FALSE);
    KeCancelTimer(&Record->PollTimer);
    KeRemoveQueueDpc(&Record->PollDpc);
    KeFlushQueuedDpcs();
    KeCancelTimer(&Record->PollTimer);
    KeRemoveQueueDpc(&Record->PollDpc);
}
