// Bring-up of the card's hardware (DMA engine, banks, clock settings and bank
// set-up), the self-test that the driver frame runs once the interrupt is
// connected, the restore of the hardware, and the clock settings of the card.
#include "cardup.h"
#include "cardregs.h"
#include "dmaengine.h"
#include "cardunits.h"
#include "cardctl.h"

namespace {

// The digital bank: its input carries the clock-input flags, its outputs the digital flag.
const LONG DigitalBank = 1;
const LONG WordClockSource = 1;
const LONG DefaultInternalRate = 44100;

const CHAR AllowSrcUseName[] = "AllowSrcUse_Src0";
const CHAR AllowDatMarkerUseName[] = "AllowDatMarkerUse_Dev0";
const CHAR ClockModeName[] = "ClockMode";
const CHAR WcTermName[] = "WcTerm";
const CHAR WcModeName[] = "WcMode";

TChannel* DigitalInput(TCardObject* card) {
    TChannelBank* bank = card->Banks[DigitalBank];
    return bank && bank->InputCount > 0 ? bank->Inputs[0] : nullptr;
}

TClockSource* WordClock(TCardObject* card) {
    return card->ClockSourceCount > WordClockSource ? card->ClockSources[WordClockSource] : nullptr;
}

ULONG AsFlag(ULONG value) {
    return value ? 1 : 0;
}

// "Format_Dev" + the output index.
void FormatValueName(LONG index, CHAR (&name)[16]) {
    const CHAR prefix[] = "Format_Dev";
    RtlCopyMemory(name, prefix, sizeof(prefix));
    name[sizeof(prefix) - 1] = static_cast<CHAR>('0' + index % 10);
    name[sizeof(prefix)] = 0;
}

} // namespace

LONG InitCardHardware(TCardObject* Card) {
    if (!Card)
        return CARD_RESULT_NO_CARD;
    if (Card->HardwareStarted)
        return 1;
    if (!InitDmaEngine(Card))
        return CARD_RESULT_DMA_INIT;
    Card->DmaReady = 1;
    for (TChannelBank* bank : Card->Banks) {
        if (bank)
            bank->Enabled = 1;
    }
    ApplyClockSettings(Card);
    for (TChannelBank* bank : Card->Banks) {
        if (bank && bank->InitHandler)
            bank->InitHandler(bank);
    }
    return 1;
}

LONG InitCardHardwareAndRates(TCardObject* Card) {
    const LONG result = InitCardHardware(Card);
    if (result != 1)
        return result;
    // Every source is given its rate again, as after a power-up.
    for (LONG i = 0; i < Card->ClockSourceCount; ++i) {
        TClockSource* source = Card->ClockSources[i];
        if (!source || !source->SetRate)
            continue;
        const LONG rate = source->CurrentRate;
        source->CurrentRate = 0;
        source->SetRate(source, rate);
    }
    return result;
}

LONG SelfTestCard(TCardObject* Card) {
    if (!Card)
        return CARD_RESULT_NO_CARD;
    const LONG before = Card->InterruptCount;
    if (!SelfTestStartDma(Card))
        return CARD_RESULT_NO_BLOCKS;
    DelayMs(SELF_TEST_WAIT_MS);
    SelfTestStopDma(Card);
    return Card->InterruptCount - before >= SELF_TEST_INTERRUPTS ? 1 : CARD_RESULT_INTERRUPTS;
}

LONG RestoreCardHardware(TCardObject* Card) {
    if (!Card)
        return CARD_RESULT_NO_CARD;
    const LONG result = RestoreCardRegisters(Card);
    if (result != 1)
        return result;
    for (TChannelBank* bank : Card->Banks) {
        if (bank && bank->RestoreHandler)
            bank->RestoreHandler(bank);
    }
    return result;
}

VOID CardStopHook(TCardObject* Card) {
    UNREFERENCED_PARAMETER(Card);
}

// The card's clock as far as the card needs one to run: its clock mode, the
// word-clock termination, the sync-bus drive and the internal clock at its
// default rate, selected. The preferred source, switch modes and monitoring
// of the clock domain are applied by the clock-domain settings once they
// exist; until then every card runs on its internal clock.
VOID ApplyClockSettings(TCardObject* Card) {
    // Settings reach the hardware only once it is brought up (which applies
    // them itself); a card whose firmware does not match is never touched.
    if (!Card || !Card->DmaReady)
        return;
    ApplyClockMode(Card);
    SetWordClockTermination(Card);
    ChooseWordClockCounter(Card);
    SetSyncBusDrive(Card);
    TClockSource* internal = Card->ClockSources[CLOCK_SOURCE_INTERNAL];
    if (!internal || !internal->SetRate)
        return;
    const LONG rate = internal->DefaultRate > 0 ? internal->DefaultRate : DefaultInternalRate;
    internal->SetRate(internal, rate);
    if (Card->ClockDomain) {
        ApplySourceSelection(Card->ClockDomain, internal);
        SetSpeedMode(Card->ClockDomain, rate);
    }
}

VOID LoadClockSettings(TCardObject* Card, CardSettings* Slot) {
    CardSettings* slot = Slot;
    if (!Card || !slot)
        return;
    const CardSettings& model = ModelTable.Defaults;
    slot->AllowSrcUse = AsFlag(ReadCardValue(Card, AllowSrcUseName, model.AllowSrcUse));
    slot->AllowDatMarkerUse = AsFlag(ReadCardValue(Card, AllowDatMarkerUseName, model.AllowDatMarkerUse));
    slot->ClockMode = static_cast<UCHAR>(ReadCardValue(Card, ClockModeName, model.ClockMode));
    slot->WcTerm = AsFlag(ReadCardValue(Card, WcTermName, model.WcTerm));
    slot->WcMode = static_cast<UCHAR>(ReadCardValue(Card, WcModeName, model.WcMode));
}

VOID SaveClockSettings(TCardObject* Card) {
    if (!Card)
        return;
    if (TChannel* input = DigitalInput(Card)) {
        WriteCardValue(Card, AllowSrcUseName, AsFlag(input->AllowSrcUse));
        WriteCardValue(Card, AllowDatMarkerUseName, AsFlag(input->AllowDatMarkerUse));
    }
    WriteCardValue(Card, ClockModeName, Card->ClockMode);
    if (TClockSource* wordClock = WordClock(Card)) {
        WriteCardValue(Card, WcTermName, AsFlag(wordClock->Term));
        WriteCardValue(Card, WcModeName, wordClock->Mode);
    }
    if (TChannelBank* bank = Card->Banks[DigitalBank]) {
        for (LONG i = 0; i < bank->OutputCount; ++i) {
            CHAR name[16];
            FormatValueName(i, name);
            WriteCardValue(Card, name, bank->Outputs[i]->DigitalFlag & 1);
        }
    }
}

VOID GetCardClockFields(TCardObject* Card, CardSettings* Slot) {
    CardSettings* slot = Slot;
    if (!Card || !slot)
        return;
    if (TChannel* input = DigitalInput(Card)) {
        slot->AllowSrcUse = AsFlag(input->AllowSrcUse);
        slot->SrcPresent = AsFlag(input->SrcPresent);
        slot->AllowDatMarkerUse = AsFlag(input->AllowDatMarkerUse);
    }
    slot->ClockMode = Card->ClockMode;
    if (TClockSource* wordClock = WordClock(Card)) {
        slot->WcTerm = AsFlag(wordClock->Term);
        slot->WcMode = wordClock->Mode;
    }
}

VOID SetCardClockFields(TCardObject* Card, const CardSettings* Slot) {
    if (!Card || !Slot)
        return;
    // The clock-input flag is the card's own finding: a settings slot never sets it.
    if (TChannel* input = DigitalInput(Card)) {
        input->AllowSrcUse = AsFlag(Slot->AllowSrcUse);
        input->AllowDatMarkerUse = AsFlag(Slot->AllowDatMarkerUse);
    }
    Card->ClockMode = Slot->ClockMode;
    if (TClockSource* wordClock = WordClock(Card)) {
        wordClock->Term = AsFlag(Slot->WcTerm);
        wordClock->Mode = Slot->WcMode;
    }
}
