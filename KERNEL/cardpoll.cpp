// The card's periodic work, divided down from the polling timer's passes, and
// the card's block service. The clock monitor, lock checks and the block
// transfer itself are not built yet: their steps count the passes that reach
// them and do nothing else. The meter reading is the meter unit's.
#include "cardpoll.h"

TCardPollCounts CardPollCounts[4] = {};

namespace {

TCardPollCounts* CountsOf(TCardObject* card) {
    return card->Number < 4 ? &CardPollCounts[card->Number] : nullptr;
}

} // namespace

VOID CardPollTick(TCardObject* Card) {
    if (!Card || !Card->PollLock)
        return;
    AcquireIrqlLock(Card->PollLock);
    const LONG ticks = ++Card->PollTicks;
    if (TCardPollCounts* counts = CountsOf(Card))
        InterlockedIncrement(&counts->Ticks);
    // On every 20th tick all three run, in this order.
    if (ticks % POLL_MONITOR_TICKS == 0)
        ClockMonitorStep(Card);
    if (ticks % POLL_LOCK_TICKS == 0)
        TdmLockCheck(Card);
    if (ticks % POLL_METER_TICKS == 0)
        ReadMeters(Card);
    ReleaseIrqlLock(Card->PollLock);
}

VOID ClockMonitorStep(TCardObject* Card) {
    if (TCardPollCounts* counts = CountsOf(Card))
        InterlockedIncrement(&counts->MonitorSteps);
}

VOID TdmLockCheck(TCardObject* Card) {
    if (TCardPollCounts* counts = CountsOf(Card))
        InterlockedIncrement(&counts->LockChecks);
}

VOID RequestCardService(TCardObject* Card) {
    if (TCardPollCounts* counts = CountsOf(Card))
        InterlockedIncrement(&counts->ServicePasses);
}
