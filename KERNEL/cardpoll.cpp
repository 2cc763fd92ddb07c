// The card's periodic work, divided down from the polling timer's passes: the
// clock monitor that measures one clock source after the other and reports a
// change of an input's validity once it has held for ten looks, and the TDM
// lock check that force-mutes the TDM inputs once a lock change has held for
// four readings (the meter reading is the meter unit's); and the card's block
// service, which runs the block pass of every client kind once per block.
#include "cardpoll.h"
#include "enginehooks.h"
#include "cardregs.h"
#include "cardunits.h"
#include "clock.h"
#include "mixer.h"

TCardPollCounts CardPollCounts[4] = {};

namespace {

TCardPollCounts* CountsOf(TCardObject* card) {
    return card->Number < 4 ? &CardPollCounts[card->Number] : nullptr;
}

// Looks at one source that agree before a change of its validity is reported.
const LONG StableLooksToReport = 10;
// Equal lock readings after the first one that showed a change.
const LONG StableLockChecks = 3;

bool Differ(LONG a, LONG b) {
    return (a != 0) != (b != 0);
}

// One look at a source whose measurement finished: its validity counted
// towards a report.
void LookAtSource(TClockSource* source) {
    if (!source->Synced || !source->ReadRate)
        return;
    source->ReadRate(source);
    if (Differ(source->Invalid, source->LastInvalid))
        source->StableLooks = 0;
    if (source->StableLooks <= StableLooksToReport)
        ++source->StableLooks;
    if (source->StableLooks == StableLooksToReport && Differ(source->Invalid, source->ReportedInvalid)) {
        source->ReportedInvalid = source->Invalid;
        NotifyRateChange(source, NOTICE_INPUT_VALIDITY, source->Invalid);
    }
    source->LastInvalid = source->Invalid;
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
    if (Card->ClockSourceCount <= 0)
        return;
    LONG index = Card->MonitorSource;
    if (index < 0 || index >= Card->ClockSourceCount)
        index = Card->MonitorSource = 0;
    TClockSource* source = Card->ClockSources[index];
    TRateCounter& counter = Card->RateCounters[index];
    // The counter of this source was started in an earlier step.
    if (Card->MonitorTicks >= 1) {
        const LONG done = counter.ReadCounter ? counter.ReadCounter(source) : 1;
        if (done) {
            LookAtSource(source);
            Card->MonitorTicks = 0;
            Card->MonitorSource = index + 1 < Card->ClockSourceCount ? index + 1 : 0;
        }
    }
    if (Card->MonitorTicks == 0) {
        const LONG next = Card->MonitorSource;
        TRateCounter& nextCounter = Card->RateCounters[next];
        if (nextCounter.StartCounter)
            nextCounter.StartCounter(Card->ClockSources[next]);
    }
    ++Card->MonitorTicks;
}

VOID TdmLockCheck(TCardObject* Card) {
    if (TCardPollCounts* counts = CountsOf(Card))
        InterlockedIncrement(&counts->LockChecks);
    const LONG locked = (ReadRegister(CardRegister(Card, REG_TDM_STATUS)) & TDM_STATUS_NOT_LOCKED) ? 0 : 1;
    if (locked == Card->LastTdmLock) {
        ++Card->TdmStableChecks;
        if (Card->TdmStableChecks >= StableLockChecks && locked != Card->TdmLockState) {
            SetTdmInputsMute(Card, locked ? 0 : 1);
            Card->TdmLockState = locked;
        }
    } else {
        Card->TdmStableChecks = 0;
    }
    Card->LastTdmLock = locked;
    // The sync bus taken over the TDM link follows the lock.
    TRegisterEntry* select = CardRegister(Card, REG_CLOCK_SELECT);
    if (select->Shadow & CLOCK_SELECT_TDM_SYNC) {
        if (locked)
            ModifyRegister(select, CLOCK_SELECT_TDM_SYNC, 0);
    } else if (!locked && IsTdmSyncSelected(Card)) {
        ModifyRegister(select, CLOCK_SELECT_MASK, CLOCK_SELECT_SYNC_BUS_CODE | CLOCK_SELECT_TDM_SYNC);
    }
}

VOID RequestCardService(TCardObject* Card) {
    // Requested by the card DPC alone, which never runs it twice at once for
    // a card: a plain count, no locked bus cycle per block.
    if (TCardPollCounts* counts = CountsOf(Card))
        counts->ServicePasses = counts->ServicePasses + 1;
    // A card with an adapter object serves every client kind through it;
    // before the adapter is made, the card's own pass runs alone.
    if (!CallRunCardServices(Card))
        RunCardServicePass(Card, nullptr, nullptr);
}

namespace {

VOID ServiceChannelGroupsOfCard(TCardObject* /*Card*/) {
    // not built yet: the running multi-card channel groups that hold the card.
}

VOID SamplerHostBufferSwitch(TCardObject* /*Card*/) {
    // not built yet: the sampler host's buffer switch of the card.
}

} // namespace

LONG RunCardServicePass(TCardObject* Card, VOID (*StreamService)(PVOID Context), PVOID Context) {
    if (!BeginCardService(Card))
        return 0;
    ServiceChannelGroupsOfCard(Card);
    SamplerHostBufferSwitch(Card);
    ServiceChannels(Card);
    if (StreamService)
        StreamService(Context);
    EndCardService(Card);
    return 1;
}
