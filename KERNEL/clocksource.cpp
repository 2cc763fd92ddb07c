// Clock sources: which rates a source accepts, setting its rate (with the sync
// bus handing its rate on to the source it runs from), measured rates read and
// snapped to the nominal rate, and the holds of the channels that run on it.
#include "clock.h"
#include "enginehooks.h"

namespace {

// Measured rates within 2 % of the nominal rate read as the nominal rate.
const LONG SnapPercent = 2;
const ULONG MeasureStepMs = 1;
const LONG MeasureUnitHz = 100;

TClockDomain* ChannelDomain(TChannel* channel) {
    return channel && channel->Engine ? channel->Engine->Domain : nullptr;
}

TClockSource* ChannelCurrentSource(TChannel* channel) {
    TClockDomain* domain = ChannelDomain(channel);
    return domain ? domain->CurrentSource : nullptr;
}

// The source the sync bus takes its rate from on a card that drives it, or null.
TClockSource* SyncBusForward(TClockSource* source) {
    TCardObject* card = source->Card;
    if (source->Index != CLOCK_SOURCE_SYNC_BUS || !card || !card->SyncBusMaster ||
        card->SyncBusClock == CLOCK_SOURCE_SYNC_BUS)
        return nullptr;
    return CardClockSource(card, card->SyncBusClock);
}

// The source's hardware runs at the rate once this returns TRUE. A set that
// reports no change still counts when the source already runs at that rate.
BOOLEAN RunSourceAt(TClockSource* source, LONG rate) {
    if (rate == source->NominalRate && rate == source->CurrentRate)
        return TRUE;
    if (SetClockSourceRate(source, rate))
        return TRUE;
    if (source->CurrentRate != rate || !RateValid(source, rate))
        return FALSE;
    source->NominalRate = rate;
    source->PitchFactor = PITCH_UNITY;
    return TRUE;
}

} // namespace

TClockSource* CardClockSource(TCardObject* Card, LONG Index) {
    if (!Card || Index < 0 || Index >= Card->ClockSourceCount || Index >= CARD_CLOCK_SOURCE_COUNT)
        return nullptr;
    return Card->ClockSources[Index];
}

BOOLEAN RateValid(const TClockSource* Source, LONG Rate) {
    if (!Source)
        return FALSE;
    if (Source->RateCount > 0 && Source->RateCount <= 8)
        return Rate >= Source->RateList[0] && Rate <= Source->RateList[Source->RateCount - 1];
    return Rate >= Source->MinRate && Rate <= Source->MaxRate;
}

LONG SetRateChecked(TClockSource* Source, LONG Rate) {
    if (!Source || !RateValid(Source, Rate) || !Source->SetRate)
        return 0;
    if (!Source->SetRate(Source, Rate))
        return 0;
    if (!Source->Synced || !Source->ReadRate)
        NotifyRateChange(Source, NOTICE_RATE_CHANGED, Rate);
    return 1;
}

LONG SetClockSourceRate(TClockSource* Source, LONG Rate) {
    if (!SetRateChecked(Source, Rate))
        return 0;
    if (Rate != 0) {
        Source->NominalRate = Rate;
        Source->PitchFactor = PITCH_UNITY;
        CallNotifySamplerRate(Source, Rate);
    }
    if (TClockSource* forward = SyncBusForward(Source))
        SetClockSourceRate(forward, Rate);
    return 1;
}

LONG SetChannelRateChecked(TChannel* Channel, LONG Rate) {
    TClockSource* source = ChannelCurrentSource(Channel);
    if (!SetRateChecked(source, Rate))
        return 0;
    if (TClockSource* forward = SyncBusForward(source))
        SetRateChecked(forward, Rate);
    return 1;
}

VOID SetChannelClockRate(TChannel* Channel, LONG Rate) {
    SetClockSourceRate(ChannelCurrentSource(Channel), Rate);
}

LONG MeasureClockSourceRate(TClockSource* Source) {
    if (!Source)
        return 0;
    if (Source->Synced)
        return GetClockSourceRate(Source);
    LARGE_INTEGER deadline;
    SetDeadline(MEASURE_SETTLE_MS, &deadline);
    LONG rate = GetClockSourceRate(Source);
    while (rate / MeasureUnitHz != Source->CurrentRate / MeasureUnitHz && !DeadlinePassed(deadline, MeasureStepMs))
        rate = GetClockSourceRate(Source);
    return rate / MeasureUnitHz * MeasureUnitHz;
}

LONG GetClockSourceRate(TClockSource* Source) {
    if (!Source)
        return 0;
    LONG rate = Source->NominalRate;
    if (Source->ReadRate) {
        rate = Source->ReadRate(Source);
        const LONG nominal = Source->NominalRate;
        const LONG band = SnapPercent * nominal / 100;
        const LONG distance = rate > nominal ? rate - nominal : nominal - rate;
        if (distance <= band)
            rate = nominal;
    }
    return Source->Invalid ? 0 : rate;
}

LONG GetChannelClockRate(TChannel* Channel) {
    if (!Channel)
        return 0;
    if (Channel->Open)
        return GetClockSourceRate(ChannelCurrentSource(Channel));
    LONG resolved;
    return GetClockSourceRate(ResolveChannelSource(Channel, &resolved, 0));
}

LONG CheckRateChange(TClockSource* Source, PLONG LastRate) {
    const LONG rate = GetClockSourceRate(Source);
    if (!Source || rate == *LastRate)
        return 1;
    *LastRate = rate;
    if (!Source->Synced)
        return CLOCK_RESULT_SET_RATE_CHANGED;
    return Source->Invalid ? CLOCK_RESULT_SYNC_INVALID : CLOCK_RESULT_SYNC_CHANGED;
}

LONG AcquireSourceRate(TClockSource* Source, PLONG Rate) {
    if (!Source)
        return CLOCK_RESULT_BIND_FAILED;
    if (*Rate != 0) {
        if (Source->ClientCount > 0 && *Rate != Source->NominalRate) {
            *Rate = Source->NominalRate;
            return CLOCK_RESULT_RATE_HELD;
        }
        if (Source->Synced && Source->ReadRate) {
            // The rate of a synced source is its input's: only that one is run
            // (-54 with the input's rate, -53 without a valid input).
            const LONG check = CheckRateChange(Source, Rate);
            if (check != 1)
                return check;
        }
        if (!RunSourceAt(Source, *Rate)) {
            *Rate = Source->NominalRate;
            return CLOCK_RESULT_RATE_HELD;
        }
    }
    ++Source->ClientCount;
    return 1;
}

VOID ReleaseSourceRate(TClockSource* Source) {
    if (!Source || Source->ClientCount <= 0)
        return;
    if (--Source->ClientCount > 0)
        return;
    if (!Source->KeepLastRate)
        SetClockSourceRate(Source, Source->DefaultRate);
    Source->PitchFactor = PITCH_UNITY;
}
