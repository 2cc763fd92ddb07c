// How clock notices travel from a source to its domain, the card and the clock
// engine, and how the clock-select hardware is switched to a source.
#include "cardregs.h"
#include "cardunits.h"
#include "dmaengine.h"

namespace {

LONG SourceIndexArgument(TClockSource* source) {
    return source ? source->Index : NO_CLOCK_SOURCE;
}

} // namespace

LONG DomainNotice(TClockDomain* Domain, LONG Code, LONG Argument) {
    if (!Domain)
        return 0;
    // A nonzero result from the hook consumes the notice, and no engine or channel sees it.
    if (DomainEventHook(Domain, Code, Argument) != 0)
        return 0;
    for (LONG i = 0; i < Domain->EngineCount; ++i)
        EngineNotice(Domain->Engines[i], Code, Argument);
    return 0;
}

VOID NotifyRateChange(TClockSource* Source, LONG Code, LONG Rate) {
    if (Source && Source->Domain)
        DomainNotice(Source->Domain, Code, Rate);
}

// The first link wins: a linked source keeps its domain until that same domain unlinks it.
VOID LinkDomain(TClockSource* Source, TClockDomain* Domain) {
    if (Source && !Source->Domain)
        Source->Domain = Domain;
}

VOID UnlinkDomain(TClockSource* Source, TClockDomain* Domain) {
    if (Source && Source->Domain == Domain)
        Source->Domain = nullptr;
}

LONG GetClockSourceRawRate(TClockSource* Source) {
    if (!Source)
        return 0;
    // The measured value is returned without the snapping of GetClockSourceRate. Invalid is tested
    // after the read, so a change the read makes to that flag counts.
    const LONG rate = Source->ReadRate ? Source->ReadRate(Source) : Source->CurrentRate;
    return Source->Invalid ? 0 : rate;
}

TClockSource* GetHardwareSource(TClockDomain* Domain) {
    if (!Domain || !Domain->Card)
        return nullptr;
    TCardObject* card = Domain->Card;
    TRegisterEntry* select = CardRegister(card, Domain->SelectRegister);
    if (!select)
        return nullptr;
    // The selection is taken from the register's shadow, so it reflects the last value written,
    // not a fresh read of the card.
    const ULONG code = select->Shadow & Domain->SelectMask;
    // Codes with bit 3 are the word clock's multiples and fractions.
    if (code & 0x8)
        return card->ClockSources[CLOCK_SOURCE_WORD_CLOCK];
    for (LONG i = 0; i < card->ClockSourceCount; ++i) {
        TClockSource* source = card->ClockSources[i];
        if (source && static_cast<ULONG>(source->SelectCode) == code)
            return source;
    }
    return nullptr;
}

VOID ApplySourceSelection(TClockDomain* Domain, TClockSource* Source) {
    if (!Domain || !Source)
        return;
    DomainNotice(Domain, NOTICE_BEFORE_SWITCH, SourceIndexArgument(Source));
    // The old source and its rate must be read before the register changes, because
    // GetHardwareSource derives the source from the current selection.
    TClockSource* old = GetHardwareSource(Domain);
    const LONG oldRate = old ? GetClockSourceRawRate(old) : 0;
    // Sources that need their own switching are handled by the call; for the rest the select code
    // is written under the domain's mask.
    if (!SelectSourceSpecial(Domain, Source)) {
        ModifyRegister(CardRegister(Domain->Card, Domain->SelectRegister), Domain->SelectMask,
                       static_cast<ULONG>(Source->SelectCode) & Domain->SelectMask);
    }
    const LONG newRate = GetClockSourceRawRate(Source);
    // A rate of 0 means no source or no valid rate, so there is nothing to compare. Going from
    // 48000 to 44100 sends the notice with 44100, between the before and after notices; 0 to 44100
    // sends only those two.
    if (oldRate != 0 && newRate != 0 && oldRate != newRate)
        DomainNotice(Domain, NOTICE_RATE_CHANGED, newRate);
    DomainNotice(Domain, NOTICE_AFTER_SWITCH, SourceIndexArgument(Source));
}
