// Routines of the stream transfer, card control and parameter units
// in their least form: what card construction, the bank set-up, the channels and
// the clock objects need of them until those units are in place.
#include "cardregs.h"
#include "cardunits.h"
#include "clock.h"
#include "mixer.h"

// ---- stream transfer ---------------------------------------------------------------------------

VOID SilenceFill(TChannel* /*Channel*/, LONG /*Frames*/) {
    // not built yet: client data left in the ring is silenced by the stream transfer.
}

VOID RequeueDoneBuffers(TChannel* /*Channel*/) {
    // not built yet: played-out buffers are queued again by the stream transfer.
}

VOID ReturnQueuedBuffers(TChannel* /*Channel*/) {
    // not built yet: no client queues buffers before the stream transfer is in place.
}

LONG TransferOutput(TChannel* /*Channel*/) {
    // not built yet: the stream transfer moves client data into the ring.
    return 0;
}

LONG TransferInput(TChannel* /*Channel*/) {
    // not built yet: the stream transfer moves recorded frames into client buffers.
    return 0;
}

VOID ChooseConverter(TChannel* /*Channel*/, const StreamFormatRequest* /*Format*/) {
    // not built yet: the sample converter is chosen with the stream transfer.
}

VOID ReleaseConverter(TChannel* /*Channel*/) {
    // not built yet: the converter's marker bit is released with the stream transfer.
}

VOID ChooseMeterRoutine(TChannel* /*Channel*/, const StreamFormatRequest* /*Format*/) {
    // not built yet: per-format peak measurement comes with the stream transfer.
}

// ---- card control ------------------------------------------------------------------------------

// The rate ranges and interface type of the clock mode, the speed mode when the
// interface type changed and the mixing program laid out for the mode; the
// sampler clients' share comes with card control.
VOID ApplyClockMode(TCardObject* Card) {
    static const LONG Ranges[3][2] = {{7000, 272000}, {3500, 136000}, {1800, 68000}};
    const LONG AesLowest = 16000;
    if (Card->ClockMode >= 1 && Card->ClockMode <= 3) {
        const LONG* range = Ranges[Card->ClockMode - 1];
        for (LONG i = 0; i < Card->ClockSourceCount; ++i) {
            TClockSource* source = Card->ClockSources[i];
            source->MinRate = source->Index == CLOCK_SOURCE_AES ? AesLowest : range[0];
            source->MaxRate = range[1];
        }
    }
    const LONG changed = SetDigitalInterfaceType(Card, Card->ClockMode);
    if (changed) {
        const LONG rate = GetClockSourceRate(GetHardwareSource(Card->ClockDomain));
        if (rate != 0)
            SetSpeedMode(Card->ClockDomain, rate);
    }
    // The mixing program is laid out by the clock mode.
    if (!Card->HardwareStarted || changed)
        ReapplyMixerSettings(Card, Card->ClockMode);
}

// The word clock measures with the frequency counter in modes 1-3 and with the
// period counter in modes 4-6.
VOID ChooseWordClockCounter(TCardObject* Card) {
    TClockSource* wordClock = CardClockSource(Card, CLOCK_SOURCE_WORD_CLOCK);
    if (!wordClock)
        return;
    TRateCounter& counter = Card->RateCounters[CLOCK_SOURCE_WORD_CLOCK];
    if (wordClock->Mode >= 1 && wordClock->Mode <= 3) {
        wordClock->CounterCode = 3;
        counter.StartCounter = StartFrequencyCounter;
        counter.ReadCounter = ReadFrequencyCounter;
    } else if (wordClock->Mode >= 4 && wordClock->Mode <= 6) {
        wordClock->CounterCode = 2;
        counter.StartCounter = StartPeriodCounter;
        counter.ReadCounter = ReadPeriodCounter;
    }
    if (GetHardwareSource(Card->ClockDomain) == wordClock)
        ModifyRegister(CardRegister(Card, REG_CLOCK_SELECT), CLOCK_SELECT_MASK,
                       static_cast<ULONG>(WordClockSelectCode(wordClock->Mode)));
}

// ---- parameters --------------------------------------------------------------------------------


// Declines every request, so the driver-wide device answers it as unknown.
LONG ParameterIoctl(ULONG /*Code*/, PVOID /*InputBuffer*/, ULONG /*InputLength*/, PVOID /*OutputBuffer*/,
                    ULONG /*OutputLength*/, PULONG_PTR /*Information*/, PULONG /*Claimed*/) {
    return 1;
}
