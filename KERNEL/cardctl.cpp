// Card control around the clock objects: the clock mode with the source rate
// ranges and the speed mode it implies, the counter that measures the word
// clock, the converter a channel gets for its format, and the DAT-marker bits
// of the digital input.
#include "cardctl.h"
#include "cardregs.h"
#include "cardunits.h"
#include "mixer.h"
#include "channels.h"
#include "sampleconv.h"
#include "enginehooks.h"

namespace {

struct RateRange {
    LONG Min;
    LONG Max;
};

// Source rate ranges by clock mode 1-3; the AES input never goes below 16 kHz.
const RateRange ClockModeRanges[] = {{7000, 272000}, {3500, 136000}, {1800, 68000}};
const LONG AesInputLowestRate = 16000;

bool IsClockMode(UCHAR mode) {
    return mode >= 1 && mode <= 3;
}

} // namespace

VOID SetClockModeRanges(TCardObject* Card) {
    if (!Card || !IsClockMode(Card->ClockMode))
        return;
    const RateRange& range = ClockModeRanges[Card->ClockMode - 1];
    for (LONG i = 0; i < Card->ClockSourceCount; ++i) {
        TClockSource* source = Card->ClockSources[i];
        if (!source)
            continue;
        source->MinRate = i == CLOCK_SOURCE_AES ? AesInputLowestRate : range.Min;
        source->MaxRate = range.Max;
    }
}

VOID ApplyClockMode(TCardObject* Card) {
    if (!Card)
        return;
    SetClockModeRanges(Card);
    const LONG changed = SetDigitalInterfaceType(Card, Card->ClockMode);
    TClockDomain* domain = Card->ClockDomain;
    if (changed && domain) {
        TClockSource* hardware = GetHardwareSource(domain);
        const LONG rate = hardware ? GetClockSourceRate(hardware) : 0;
        if (rate != 0)
            SetSpeedMode(domain, rate);
    }
    if (!Card->HardwareStarted || changed)
        ReapplyMixerSettings(Card, Card->ClockMode);
    if (changed)
        CallRebuildSamplerClients();
}

VOID ChooseWordClockCounter(TCardObject* Card) {
    TClockSource* wordClock = Card ? Card->ClockSources[CLOCK_SOURCE_WORD_CLOCK] : nullptr;
    if (!wordClock)
        return;
    TRateCounter& counter = Card->RateCounters[CLOCK_SOURCE_WORD_CLOCK];
    if (wordClock->Mode >= 1 && wordClock->Mode <= 3) {
        wordClock->CounterCode = WORD_CLOCK_FREQUENCY_INPUT;
        counter.StartCounter = StartFrequencyCounter;
        counter.ReadCounter = ReadFrequencyCounter;
    } else if (wordClock->Mode >= 4 && wordClock->Mode <= 6) {
        wordClock->CounterCode = WORD_CLOCK_PERIOD_INPUT;
        counter.StartCounter = StartPeriodCounter;
        counter.ReadCounter = ReadPeriodCounter;
    }
    // The word clock's select code follows its mode.
    if (GetHardwareSource(Card->ClockDomain) == wordClock)
        ModifyRegister(CardRegister(Card, REG_CLOCK_SELECT), CLOCK_SELECT_MASK,
                       static_cast<ULONG>(WordClockSelectCode(wordClock->Mode)) & CLOCK_SELECT_MASK);
}

VOID SetMarkerBit(TChannel* Channel, LONG On) {
    if (!Channel)
        return;
    const ULONG bit = 1u << Channel->Index;
    ModifyRegister(CardRegister(Channel->Card, REG_MARKER_INPUTS), bit, On ? bit : 0);
}

VOID ChooseConverter(TChannel* Channel, const StreamFormatRequest* Format) {
    if (!Channel || !Format)
        return;
    const LONG channels = static_cast<LONG>(Format->Channels);
    const LONG bytes = static_cast<LONG>(Format->BytesPerSample);
    // 32-bit input of a channel allowed to carry DAT markers takes the marker form.
    const BOOLEAN markers =
        Channel->Direction == CHANNEL_INPUT && bytes == 4 && Channel->AllowDatMarkerUse ? TRUE : FALSE;
    PSAMPLE_CONVERTER converter = SelectSampleConverter(Channel->Direction, channels, bytes, markers);
    // Any other format keeps the converter the channel had.
    if (!converter)
        return;
    Channel->Converter = reinterpret_cast<PVOID>(converter);
    if (markers)
        SetMarkerBit(Channel, 1);
}

VOID ReleaseConverter(TChannel* Channel) {
    if (Channel && Channel->Direction == CHANNEL_INPUT && Channel->Bank && Channel->Bank->Index == 1)
        SetMarkerBit(Channel, 0);
}
