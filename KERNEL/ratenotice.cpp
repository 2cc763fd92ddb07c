// The card's reactions to clock notices: the codec's rate class and the AES
// transmitter's rate code for a new rate, the analog output muted around clock
// switches, the internal clock standing in for a lost input, and the clock links
// of the AES input.
#include "cardregs.h"
#include "cardunits.h"

namespace {

const ULONG MuteSettleMs = 20;

TChannel* AnalogOutput(TCardObject* card) {
    TChannelBank* bank = card->Banks[0];
    return bank && bank->OutputCount > 0 ? bank->Outputs[0] : nullptr;
}

void ApplyRateClass(TCardObject* card, UCHAR word) {
    if (word == card->LastRateClass)
        return;
    TChannel* output = AnalogOutput(card);
    const ULONG saved = card->AnalogOutputMute;
    SetAnalogOutputMute(output, ANALOG_OUTPUT_MUTED);
    WriteConverterWord(card, CONVERTER_SELECT_CODEC, 2, word);
    SetAnalogOutputMute(output, saved);
    card->LastRateClass = word;
}

// The internal clock takes over at the rate of a current source whose input
// went away; the current source stays, so the card returns to it.
void FollowInputValidity(TClockDomain* domain) {
    TClockSource* current = domain->CurrentSource;
    if (!current)
        return;
    if (!current->Invalid) {
        ApplySourceSelection(domain, current);
        return;
    }
    TClockSource* internal = domain->Card->ClockSources[CLOCK_SOURCE_INTERNAL];
    if (!internal)
        return;
    const LONG rate = current->CurrentRate;
    if (internal->SetRate)
        internal->SetRate(internal, rate);
    internal->NominalRate = rate;
    ApplySourceSelection(domain, internal);
}

} // namespace

UCHAR RateClassWord(LONG Rate) {
    if (Rate <= 54000)
        return 0x40;
    return Rate <= 108000 ? 0x45 : 0x4A;
}

VOID TransmitterRateCode(LONG Rate, UCHAR* Status0Bits, UCHAR* Status4Bits) {
    struct Band {
        LONG Low;
        LONG High;
        UCHAR Status0;
        UCHAR Status4;
    };
    static const Band Bands[] = {
        {21000, 23000, 0x00, 0x48}, {23001, 25500, 0x00, 0x08},   {30500, 33500, 0xC0, 0x00},
        {42000, 45500, 0x40, 0x00}, {46509, 50000, 0x80, 0x00},   {85000, 91000, 0x00, 0x50},
        {93000, 99000, 0x00, 0x10}, {170000, 182000, 0x00, 0x58}, {186000, 200000, 0x00, 0x18},
    };
    *Status0Bits = 0;
    *Status4Bits = 0;
    for (const Band& band : Bands) {
        if (Rate >= band.Low && Rate <= band.High) {
            *Status0Bits = band.Status0;
            *Status4Bits = band.Status4;
            return;
        }
    }
}

VOID SetAnalogOutputMute(TChannel* Channel, ULONG Pair) {
    if (!Channel || !Channel->Bank || Channel->Bank->Index != 0)
        return;
    TCardObject* card = Channel->Card;
    const ULONG old = card->AnalogOutputMute;
    if (Pair == old)
        return;
    const ULONG select = CONVERTER_SELECT_CODEC << Channel->Index;
    const bool leftMuted = (Pair & 0xFFFF) != 0;
    const bool rightMuted = (Pair >> 16) != 0;
    if (leftMuted != ((old & 0xFFFF) != 0))
        WriteConverterWord(card, select, 6, leftMuted ? 0x00 : 0xFF);
    if (rightMuted != ((old >> 16) != 0))
        WriteConverterWord(card, select, 7, rightMuted ? 0x00 : 0xFF);
    card->AnalogOutputMute = Pair;
    // A wave request changing this card's clock waits the settle time aside
    // the device lock, so other cards' streams can queue buffers meanwhile.
    DelayWithCardReserved(card, MuteSettleMs);
}

LONG DomainEventHook(TClockDomain* Domain, LONG Code, LONG Argument) {
    if (!Domain || !Domain->Card)
        return 0;
    TCardObject* card = Domain->Card;
    switch (Code) {
    case NOTICE_RATE_CHANGED:
        ApplyRateClass(card, RateClassWord(Argument));
        ApplyTransmitterRate(card, Argument);
        SetSpeedMode(Domain, Argument);
        break;
    case NOTICE_INPUT_VALIDITY:
        FollowInputValidity(Domain);
        break;
    case NOTICE_BEFORE_SWITCH:
        card->SavedAnalogOutputMute = card->AnalogOutputMute;
        SetAnalogOutputMute(AnalogOutput(card), ANALOG_OUTPUT_MUTED);
        break;
    case NOTICE_AFTER_SWITCH:
        SetAnalogOutputMute(AnalogOutput(card), card->SavedAnalogOutputMute);
        break;
    default:
        break;
    }
    return 0;
}

VOID RefreshSrcLinks(TCardObject* Card) {
    TChannelBank* bank = Card ? Card->Banks[1] : nullptr;
    if (!bank || !bank->Initialised)
        return;
    for (LONG i = 0; i < bank->InputCount; ++i) {
        TChannel* input = bank->Inputs[i];
        // An input served by its sample-rate converter takes any rate and needs
        // no clock of its own.
        input->SourceLink =
            input->AllowSrcUse && input->SrcPresent ? NO_CLOCK_SOURCE : input->ClockInputSource;
    }
    ApplyInputEnables(Card, Card->ClockDomain ? Card->ClockDomain->CurrentSource : nullptr);
}
