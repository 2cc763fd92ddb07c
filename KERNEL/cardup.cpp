// Bring-up of the card's hardware (DMA engine, banks, clock settings and bank
// set-up), the self-test that the driver frame runs once the interrupt is
// connected, the restore of the hardware, and the clock settings of the card.
#include "cardup.h"
#include "cardregs.h"
#include "dmaengine.h"
#include "cardunits.h"
#include "clock.h"

namespace {

// The digital bank: its input carries the clock-input flags, its outputs the digital flag.
const LONG DigitalBank = 1;
const LONG WordClockSource = 1;
// The clock-input settings belong to bank 1's input 0.
const ULONG ClockInput = 0;

const CHAR AllowSrcUseName[] = "AllowSrcUse_Src";
const CHAR AllowDatMarkerUseName[] = "AllowDatMarkerUse_Dev";
const CHAR FormatName[] = "Format_Dev";
const CHAR ClockModeName[] = "ClockMode";
const CHAR WcTermName[] = "WcTerm";
const CHAR WcModeName[] = "WcMode";

// Gives null when the bank is absent or has no input; the callers then skip the settings that live
// on that input.
TChannel* DigitalInput(TCardObject* card) {
    TChannelBank* bank = card->Banks[DigitalBank];
    return bank && bank->InputCount > 0 ? bank->Inputs[0] : nullptr;
}

TClockSource* WordClock(TCardObject* card) {
    return card->ClockSourceCount > WordClockSource ? card->ClockSources[WordClockSource] : nullptr;
}

// Reduces a nonzero value to 1, so a stored 5 is used and written back as 1.
ULONG AsFlag(ULONG value) {
    return value ? 1 : 0;
}

} // namespace

// Brings the hardware up in a fixed order: DMA engine, bank enables, clock settings, bank
// handlers. A card already started returns 1 without repeating any of it.
LONG InitCardHardware(TCardObject* Card) {
    if (!Card)
        return CARD_RESULT_NO_CARD;
    if (Card->HardwareStarted)
        return 1;
    if (!InitDmaEngine(Card))
        return CARD_RESULT_DMA_INIT;
    // Set only after the DMA engine came up, so a failed start leaves the flag as it was.
    Card->DmaReady = 1;
    for (TChannelBank* bank : Card->Banks) {
        if (bank)
            bank->Enabled = 1;
    }
    ApplyClockDomainSettings(Card);
    // A second loop is used so that every present bank is enabled and the clock settings are
    // applied before the first bank handler runs.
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
        // The current rate is cleared first so that a handler comparing the new rate with it sees
        // a change instead of finding nothing to do.
        source->CurrentRate = 0;
        source->SetRate(source, rate);
    }
    return result;
}

// Starts the DMA, waits, stops it and judges by how far the interrupt count moved. The interrupt
// must already be connected, and the caller is held up for the whole wait.
LONG SelfTestCard(TCardObject* Card) {
    if (!Card)
        return CARD_RESULT_NO_CARD;
    const LONG before = Card->InterruptCount;
    if (!SelfTestStartDma(Card))
        return CARD_RESULT_NO_BLOCKS;
    DelayMs(SELF_TEST_WAIT_MS);
    SelfTestStopDma(Card);
    // Only the growth counts, so earlier interrupts do not help: from 10 to 12 passes, from 10 to
    // 11 returns CARD_RESULT_INTERRUPTS.
    return Card->InterruptCount - before >= SELF_TEST_INTERRUPTS ? 1 : CARD_RESULT_INTERRUPTS;
}

LONG RestoreCardHardware(TCardObject* Card) {
    if (!Card)
        return CARD_RESULT_NO_CARD;
    const LONG result = RestoreCardRegisters(Card);
    if (result != 1)
        return result;
    // The bank handlers run only after the card registers were restored with result 1; another
    // result is passed on and no bank is touched.
    for (TChannelBank* bank : Card->Banks) {
        if (bank && bank->RestoreHandler)
            bank->RestoreHandler(bank);
    }
    return result;
}

VOID CardStopHook(TCardObject* Card) {
    UNREFERENCED_PARAMETER(Card);
}

// Fills only the slot. The card's live fields stay as they are until SetCardClockFields copies the
// slot into them, and SrcPresent is not read because it is not a stored setting.
VOID LoadClockSettings(TCardObject* Card, CardSettings* Slot) {
    CardSettings* slot = Slot;
    if (!Card || !slot)
        return;
    const CardSettings& model = ModelTable.Defaults;
    slot->AllowSrcUse =
        AsFlag(ReadCardValue(Card, NumberedValueName(AllowSrcUseName, ClockInput), model.AllowSrcUse));
    slot->AllowDatMarkerUse = AsFlag(
        ReadCardValue(Card, NumberedValueName(AllowDatMarkerUseName, ClockInput), model.AllowDatMarkerUse));
    slot->ClockMode = ReadCardByte(Card, ClockModeName, model.ClockMode);
    slot->WcTerm = AsFlag(ReadCardValue(Card, WcTermName, model.WcTerm));
    slot->WcMode = ReadCardByte(Card, WcModeName, model.WcMode);
}

VOID SaveClockSettings(TCardObject* Card) {
    if (!Card)
        return;
    // Settings whose channel or clock source is absent are not written, so their earlier registry
    // values remain.
    if (TChannel* input = DigitalInput(Card)) {
        WriteCardValue(Card, NumberedValueName(AllowSrcUseName, ClockInput), AsFlag(input->AllowSrcUse));
        WriteCardValue(Card, NumberedValueName(AllowDatMarkerUseName, ClockInput),
                       AsFlag(input->AllowDatMarkerUse));
    }
    WriteCardValue(Card, ClockModeName, Card->ClockMode);
    if (TClockSource* wordClock = WordClock(Card)) {
        WriteCardValue(Card, WcTermName, AsFlag(wordClock->Term));
        WriteCardValue(Card, WcModeName, wordClock->Mode);
    }
    // These are the per-output values that LoadDigitalFlag reads back during channel set-up, under
    // the same name and index; only the lowest bit is kept.
    if (TChannelBank* bank = Card->Banks[DigitalBank]) {
        for (LONG i = 0; i < bank->OutputCount; ++i)
            WriteCardValue(Card, NumberedValueName(FormatName, static_cast<ULONG>(i)),
                           bank->Outputs[i]->DigitalFlag & 1);
    }
}

// Slot fields whose input or word clock is absent keep their previous contents, so a caller that
// needs defined values must fill the slot beforehand.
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

// Changes only the live fields and makes no hardware call, so applying the settings is a separate
// step such as ApplyClockDomainSettings in the bring-up.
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
