// Rate handlers of the clock sources (the internal clock's rate word, stored rates
// of external sources, measured rates with their validity) and the card's
// frequency and period counters.
#include "cardregs.h"
#include "cardunits.h"

namespace {

// The internal clock divides a 10 MHz reference with a 25-bit rate word.
const ULONGLONG RateWordScale = 1ULL << 25;
const ULONGLONG ReferenceHz = 10000000;
const ULONG FrequencyCountMask = 0xFFFF;

TCardObject* SourceCard(TClockSource* source) {
    return source ? source->Card : nullptr;
}

// Flags the source invalid for a rate outside its range; a valid rate that moved
// by more than 1 % becomes the accepted rate and the source's domain is told.
LONG CheckMeasuredRate(TClockSource* source, LONG rate) {
    if (rate < source->MinRate || rate > source->MaxRate) {
        source->Invalid = 1;
        return rate;
    }
    source->Invalid = 0;
    const LONG last = source->LastAcceptedRate;
    const LONG change = rate > last ? rate - last : last - rate;
    if (change > last / 100) {
        source->LastAcceptedRate = rate;
        NotifyRateChange(source, NOTICE_RATE_CHANGED, rate);
    }
    return rate;
}

LONG WordClockFactor(UCHAR mode) {
    switch (mode) {
    case 1:
    case 6:
        return 4;
    case 2:
    case 5:
        return 2;
    case 3:
    case 4:
        return 1;
    default:
        return 0;
    }
}

bool WordClockUsesFrequencyCounter(UCHAR mode) {
    return mode >= 1 && mode <= 3;
}

bool WordClockUsesPeriodCounter(UCHAR mode) {
    return mode >= 4 && mode <= 6;
}

} // namespace

// ---- rate handlers ----------------------------------------------------------------------------

ULONG InternalRateWord(LONG Rate) {
    if (Rate <= 0)
        return 0;
    return static_cast<ULONG>((static_cast<ULONGLONG>(Rate) * RateWordScale + ReferenceHz / 2) / ReferenceHz);
}

// A rate of 0 stands for the current rate: its word is written again, which
// brings a clock back that lost its rate word.
LONG SetInternalRate(TClockSource* Source, LONG Rate) {
    TCardObject* card = SourceCard(Source);
    if (!card)
        return 0;
    if (Rate == 0) {
        if (Source->CurrentRate <= 0)
            return 0;
        Rate = Source->CurrentRate;
    } else if (Rate == Source->CurrentRate) {
        return 0;
    }
    WriteRegister(CardRegister(card, REG_RATE_WORD), InternalRateWord(Rate));
    Source->CurrentRate = Rate;
    return 1;
}

LONG SetExternalRate(TClockSource* Source, LONG Rate) {
    if (!Source || Rate == Source->CurrentRate)
        return 0;
    Source->CurrentRate = Rate;
    return 1;
}

TRateCounter* SourceRateCounter(TClockSource* Source) {
    TCardObject* card = SourceCard(Source);
    if (!card || Source->Index < 0 || Source->Index >= CARD_CLOCK_SOURCE_COUNT)
        return nullptr;
    return &card->RateCounters[Source->Index];
}

LONG ReadSourceRate(TClockSource* Source) {
    TRateCounter* counter = SourceRateCounter(Source);
    if (!counter)
        return 0;
    return CheckMeasuredRate(Source, counter->Value);
}

LONG ReadWordClockRate(TClockSource* Source) {
    TRateCounter* counter = SourceRateCounter(Source);
    if (!counter)
        return 0;
    return CheckMeasuredRate(Source, counter->Value * WordClockFactor(Source->Mode));
}

PSET_RATE_ROUTINE SetRateRoutine(ULONG Code) {
    switch (Code) {
    case SET_RATE_INTERNAL:
        return SetInternalRate;
    case SET_RATE_EXTERNAL:
        return SetExternalRate;
    default:
        return nullptr;
    }
}

PREAD_RATE_ROUTINE ReadRateRoutine(ULONG Code) {
    switch (Code) {
    case READ_RATE_COUNTER:
        return ReadSourceRate;
    case READ_RATE_WORD_CLOCK:
        return ReadWordClockRate;
    default:
        return nullptr;
    }
}

// ---- rate counters -----------------------------------------------------------------------------

// The frequency counter counts in steps of 15.625 Hz; the rate is rounded to 50 Hz.
LONG FrequencyCountRate(ULONG Count) {
    const ULONG scaled = ((Count & FrequencyCountMask) * 4000) >> 8;
    return static_cast<LONG>((scaled * 20 + 500) / 1000 * 50);
}

// The period counter counts 10 MHz reference ticks over 16 input periods, less one.
LONG PeriodCountRate(ULONG Count) {
    const ULONG count = Count & PERIOD_COUNT_MASK;
    if (count == 0 || count == PERIOD_COUNT_MASK)
        return 0;
    const ULONG periods = count + 1;
    return static_cast<LONG>((1600000 + periods / 2) / periods * 100);
}

VOID StartFrequencyCounter(TClockSource* Source) {
    TCardObject* card = SourceCard(Source);
    if (card)
        WriteRegister(CardRegister(card, REG_FREQUENCY_SELECT), static_cast<ULONG>(Source->CounterCode));
}

LONG ReadFrequencyCounter(TClockSource* Source) {
    TRateCounter* counter = SourceRateCounter(Source);
    if (!counter)
        return 1;
    counter->Value = FrequencyCountRate(ReadRegister(CardRegister(Source->Card, REG_FREQUENCY_COUNT)));
    return 1;
}

VOID StartPeriodCounter(TClockSource* Source) {
    TRateCounter* counter = SourceRateCounter(Source);
    if (!counter)
        return;
    WriteRegister(CardRegister(Source->Card, REG_PERIOD_SELECT), static_cast<ULONG>(Source->CounterCode));
    // The first two measurements may still belong to the input selected before.
    counter->Hold = 2;
    ReadRegister(CardRegister(Source->Card, REG_PERIOD_COUNT));
}

LONG ReadPeriodCounter(TClockSource* Source) {
    TRateCounter* counter = SourceRateCounter(Source);
    if (!counter)
        return 1;
    const ULONG count = ReadRegister(CardRegister(Source->Card, REG_PERIOD_COUNT));
    if ((count & PERIOD_COUNT_NEW) && counter->Hold > 0)
        --counter->Hold;
    if (counter->Hold != 0)
        return 0;
    counter->Value = PeriodCountRate(count);
    return 1;
}

VOID StartWordClockCounter(TClockSource* Source) {
    if (!Source)
        return;
    if (WordClockUsesFrequencyCounter(Source->Mode))
        StartFrequencyCounter(Source);
    else if (WordClockUsesPeriodCounter(Source->Mode))
        StartPeriodCounter(Source);
}

// A word-clock mode without a counter measures nothing and never holds the monitor.
LONG ReadWordClockCounter(TClockSource* Source) {
    if (!Source)
        return 1;
    if (WordClockUsesFrequencyCounter(Source->Mode))
        return ReadFrequencyCounter(Source);
    if (WordClockUsesPeriodCounter(Source->Mode))
        return ReadPeriodCounter(Source);
    return 1;
}
