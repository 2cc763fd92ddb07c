// Card registers written through their shadows, the restore of the shadows, and
// the register settings of the interface type, speed mode, clock selection,
// sync-bus drive, input enables, word-clock termination and outputs.
#include "cardregs.h"
#include "cardunits.h"

namespace {

// Registers whose content the hardware loses with its state, in the order they
// are written back.
const LONG RestoredRegisters[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 15, 20, 21, 23};

TChannelBank* CardBank(TCardObject* card, LONG index) {
    return card ? card->Banks[index] : nullptr;
}

} // namespace

// ---- registers -----------------------------------------------------------------------------

VOID WriteRegister(TRegisterEntry* Entry, ULONG Value) {
    if (!Entry || !Entry->Address)
        return;
    Entry->Shadow = Value;
    WRITE_REGISTER_ULONG(Entry->Address, Entry->Shadow);
}

VOID ModifyRegister(TRegisterEntry* Entry, ULONG ClearMask, ULONG SetBits) {
    if (!Entry)
        return;
    WriteRegister(Entry, (Entry->Shadow & ~ClearMask) | SetBits);
}

ULONG ReadRegister(const TRegisterEntry* Entry) {
    if (!Entry || !Entry->Address)
        return 0;
    return READ_REGISTER_ULONG(Entry->Address);
}

TRegisterEntry* CardRegister(TCardObject* Card, LONG Id) {
    if (!Card || Id < 0 || Id >= CARD_REGISTER_COUNT)
        return nullptr;
    return &Card->Registers[Id];
}

// The map's ids run in order, so the first match is the lower of two ids that
// share an offset (a write register and its read view).
TRegisterEntry* FindRegisterByOffset(TCardObject* Card, LONG Offset) {
    if (!Card)
        return nullptr;
    for (LONG id = 0; id < CARD_REGISTER_COUNT; ++id) {
        const TRegisterDesc* desc = ModelRegister(id);
        if (desc && desc->Window == 0 && desc->Offset == Offset)
            return &Card->Registers[id];
    }
    return nullptr;
}

LONG RestoreCardRegisters(TCardObject* Card) {
    if (!Card)
        return 0;
    for (LONG id : RestoredRegisters) {
        TRegisterEntry* entry = CardRegister(Card, id);
        if (entry->Address)
            WRITE_REGISTER_ULONG(entry->Address, entry->Shadow);
    }
    return 1;
}

// ---- interface type and speed mode -----------------------------------------------------------

LONG SetDigitalInterfaceType(TCardObject* Card, LONG Type) {
    TRegisterEntry* entry = CardRegister(Card, REG_INTERFACE_TYPE);
    if (!entry)
        return 0;
    const ULONG bits = Type >= 1 && Type <= 3 ? static_cast<ULONG>(Type) : 0;
    const ULONG before = entry->Shadow & INTERFACE_TYPE_MASK;
    ModifyRegister(entry, INTERFACE_TYPE_MASK, bits);
    return before != bits ? 1 : 0;
}

// Lowest rate of speed codes 4 down to 0 for clock modes 1-3; each code runs up
// to the rate before the next code's lowest rate.
LONG SpeedCode(UCHAR ClockMode, LONG Rate, LONG* Code) {
    struct Row {
        LONG Low[5]; // codes 4, 3, 2, 1, 0
        LONG High;
    };
    static const Row Rows[3] = {
        {{7000, 15501, 31001, 62001, 124001}, 272000},
        {{3500, 7801, 15501, 31001, 62001}, 136000},
        {{1800, 3901, 7801, 15501, 31001}, 68000},
    };
    *Code = 0;
    if (ClockMode < 1 || ClockMode > 3)
        return 1;
    const Row& row = Rows[ClockMode - 1];
    if (Rate < row.Low[0] || Rate > row.High)
        return 0;
    for (LONG i = 4; i >= 0; --i) {
        if (Rate >= row.Low[i]) {
            *Code = 4 - i;
            break;
        }
    }
    return 1;
}

LONG SetSpeedMode(TClockDomain* Domain, LONG Rate) {
    if (!Domain || !Domain->Card)
        return 0;
    TCardObject* card = Domain->Card;
    LONG code;
    const LONG valid = SpeedCode(card->ClockMode, Rate, &code);
    TRegisterEntry* entry = CardRegister(card, REG_SPEED_MODE);
    if ((entry->Shadow & SPEED_CODE_MASK) != static_cast<ULONG>(code))
        ModifyRegister(entry, SPEED_CODE_MASK, static_cast<ULONG>(code));
    return valid;
}

// ---- clock selection and the digital interface ----------------------------------------------

VOID SetSyncBusDrive(TCardObject* Card) {
    ModifyRegister(CardRegister(Card, REG_SYNC_BUS), SYNC_BUS_DRIVE,
                   Card->SyncBusMaster ? SYNC_BUS_DRIVE : 0);
}

VOID ApplyInputEnables(TCardObject* Card, TClockSource* Source) {
    TChannelBank* bank = CardBank(Card, 1);
    if (!bank || !bank->Initialised)
        return;
    TRegisterEntry* lines = CardRegister(Card, REG_DIGITAL_LINES);
    const LONG sourceIndex = Source ? Source->Index : NO_CLOCK_SOURCE;
    for (LONG i = 0; i < bank->InputCount; ++i) {
        TChannel* input = bank->Inputs[i];
        // The sample-rate converter takes the input when it may and is there,
        // unless the card runs on the input's own clock.
        const bool converterServes =
            input->AllowSrcUse && input->SrcPresent && input->ClockInputSource != sourceIndex;
        ModifyRegister(lines, input->ClockInputMask, converterServes ? 0 : input->ClockInputMask);
    }
}

LONG WordClockSelectCode(UCHAR Mode) {
    static const LONG Codes[6] = {14, 13, 12, 8, 9, 10};
    return Mode >= 1 && Mode <= 6 ? Codes[Mode - 1] : 0;
}

LONG SelectSourceSpecial(TClockDomain* Domain, TClockSource* Source) {
    if (!Domain || !Source)
        return 0;
    TCardObject* card = Domain->Card;
    ApplyInputEnables(card, Source);
    TRegisterEntry* select = CardRegister(card, Domain->SelectRegister);
    TClockSource* tdm = card->ClockSources[CLOCK_SOURCE_TDM];
    if (Source->Index == CLOCK_SOURCE_SYNC_BUS && tdm && !tdm->Invalid) {
        ModifyRegister(select, CLOCK_SELECT_MASK | CLOCK_SELECT_TDM_SYNC,
                       CLOCK_SOURCE_SYNC_BUS | CLOCK_SELECT_TDM_SYNC);
        return 1;
    }
    ModifyRegister(select, CLOCK_SELECT_TDM_SYNC, 0);
    if (Source->Index != CLOCK_SOURCE_WORD_CLOCK)
        return 0;
    ModifyRegister(select, CLOCK_SELECT_MASK, static_cast<ULONG>(WordClockSelectCode(Source->Mode)));
    return 1;
}

LONG IsTdmSyncSelected(TCardObject* Card) {
    TRegisterEntry* select = CardRegister(Card, REG_CLOCK_SELECT);
    TClockSource* tdm = Card->ClockSources[CLOCK_SOURCE_TDM];
    return (select->Shadow & 0x3) == 3 && tdm && !tdm->Invalid ? 1 : 0;
}

VOID SetWordClockTermination(TCardObject* Card) {
    TClockSource* wordClock = Card->ClockSources[CLOCK_SOURCE_WORD_CLOCK];
    ModifyRegister(CardRegister(Card, REG_WORD_CLOCK_TERM), 1, wordClock && wordClock->Term ? 1 : 0);
}

VOID SetTdmOutputEnable(TCardObject* Card, LONG ChannelIndex, LONG On) {
    TChannelBank* bank = CardBank(Card, 3);
    if (!bank || ChannelIndex < 0 || ChannelIndex >= bank->OutputCount)
        return;
    TChannel* output = bank->Outputs[ChannelIndex];
    ModifyRegister(output->LinkedRegister, output->LinkedMask, On ? output->LinkedMask : 0);
}

LONG SetOutputType(TChannel* Channel, LONG Type) {
    if (!Channel || Type < 0 || Type > 3)
        return -10;
    ModifyRegister(CardRegister(Channel->Card, REG_OUTPUT_TYPE), OUTPUT_TYPE_MASK, static_cast<ULONG>(Type));
    return 1;
}

LONG SetOutputFormat(TChannel* Channel, LONG Format) {
    if (!Channel || Format < 0 || Format > 2)
        return -10;
    ModifyRegister(CardRegister(Channel->Card, REG_OUTPUT_TYPE), OUTPUT_FORMAT_MASK,
                   static_cast<ULONG>(Format) * 4);
    return 1;
}
