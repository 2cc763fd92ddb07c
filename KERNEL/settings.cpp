// Card settings: the driver's settings block, loading a card's slot from its
// registry key, saving it back, reading and writing the block for clients,
// and the idle query over the card chain.
#include "settings.h"
#include "cardobj.h"
#include "cardup.h"
#include "clock.h"
#include "kregistry.h"
#include "mixer.h"

// Keeps one settings slot per card number in a single driver-wide block and moves it between the
// registry, clients and the cards. Loading starts from the model's defaults and lays the stored
// registry values over them, with out-of-range values in the checked fields falling back to the
// default. A client gets a copy with live fields filled in. A client's block should pass
// ValidateSettingsBlock before SetSettingsBlock, which stores it without range checks, hands it to
// the cards and saves it for started ones. Names of numbered registry values share one static
// buffer, so each name must be used before the next is built.
SettingsBlock DriverSettings;

namespace {

// Largest usable values of the fields a client may write.
const ULONG MinBlockSetting = 2;
const ULONG MaxBlockSetting = 96;
const UCHAR MinClockMode = 1;
const UCHAR MaxClockMode = 3;

// ---- ranges ---------------------------------------------------------------------------------

bool IsValidBlockSetting(ULONG value) {
    // The lower bound is what refuses 0, which would pass the even test. 2, 4 and 96 are accepted;
    // 3 fails as odd and 98 as too large.
    return value >= MinBlockSetting && value <= MaxBlockSetting && value % 2 == 0;
}

bool IsValidClockMode(UCHAR value) {
    return value >= MinClockMode && value <= MaxClockMode;
}

// Takes a ULONG and returns bool so that it can be passed to ReadChecked as the range test, as
// IsValidBlockSetting is.
bool IsClockSourceIndex(ULONG value) {
    return value < SETTINGS_CLOCK_SOURCES;
}

// Folds any nonzero value to 1, so a stored or client value of 5 is kept and later saved as 1.
ULONG AsBool(ULONG value) {
    return value != 0 ? 1 : 0;
}

// ---- parts of the card that other units keep ---------------------------------------------

const CardSettings* ModelDefaults(TCardObject*) {
    // The card is not looked at: every card gets the same defaults, and the pointer refers to the
    // shared table, so callers copy from it and must not write through it.
    return &ModelTable.Defaults;
}

// The volume, mute and route values of the bank's channels, and after bank 3
// the mixer's values.
VOID SaveBankChannelLevels(TCardObject* card, ULONG bank) {
    // The settings loops run to SETTINGS_BANKS; this guard keeps a bank number the card has no
    // entry for from indexing past card->Banks.
    if (bank < CARD_BANK_COUNT)
        SaveChannelSettings(card->Banks[bank]);
}

// ---- value names ----------------------------------------------------------------------------

// Shared by all name builders; the callers are serialised.
CHAR NameBuffer[256];

// Joins prefix, decimal number, separator and name: "csrc", 2, "_", "csrcSynced" gives
// "csrc2_csrcSynced". The result points into NameBuffer and is overwritten by the next call, so
// two built names can't be held at once.
PCSZ BuildValueName(PCSZ prefix, ULONG number, PCSZ separator, PCSZ name) {
    // One byte is held back for the terminator. Text beyond 255 characters is dropped without a
    // report, so overlong names that differ only in their tail would become the same name.
    const SIZE_T capacity = sizeof(NameBuffer) - 1;
    SIZE_T length = 0;
    auto append = [&](PCSZ text) {
        for (PCSZ p = text; *p && length < capacity; ++p)
            NameBuffer[length++] = *p;
    };
    append(prefix);
    // The largest ULONG, 4294967295, has 10 digits, which with the terminator fills the 11
    // characters exactly.
    WCHAR wide[11];
    const ULONG count = FormatDecimal(number, 1, wide);
    CHAR digits[11];
    // Runs to count inclusive so that the terminator after the last digit is copied too; append
    // stops at it. Narrowing is lossless because decimal digits are ASCII.
    for (ULONG i = 0; i <= count; ++i)
        digits[i] = static_cast<CHAR>(wide[i]);
    append(digits);
    append(separator);
    append(name);
    NameBuffer[length] = 0;
    return NameBuffer;
}

// ---- loading --------------------------------------------------------------------------------

ULONG ReadBool(TCardObject* card, PCSZ name, ULONG fallback) {
    return AsBool(ReadCardValue(card, name, fallback));
}

// A stored value outside the field's range loads as the model's default.
ULONG ReadChecked(TCardObject* card, PCSZ name, ULONG fallback, bool (*valid)(ULONG)) {
    // The fallback itself is not tested. With IsValidBlockSetting, a stored 7 is odd and so yields
    // the fallback, while a stored 8 is returned.
    const ULONG value = ReadCardValue(card, name, fallback);
    return valid(value) ? value : fallback;
}

void LoadClockSourceSettings(TCardObject* card, CardSettings* slot, const CardSettings* model) {
    for (ULONG i = 0; i < SETTINGS_CLOCK_SOURCES; ++i) {
        CardClockSourceSettings& source = slot->ClockSources[i];
        const CardClockSourceSettings& fallback = model->ClockSources[i];
        // Each name is built, used by its read and finished with before the next line reuses the
        // buffer. For i = 1 the value read here is "csrc1_csrcSynced".
        source.Synced = ReadBool(card, CsrcValueName(i, "csrcSynced"), fallback.Synced);
        source.DefaultRate = ReadCardValue(card, CsrcValueName(i, "csrcDefaultRate"), fallback.DefaultRate);
        source.KeepLastRate = ReadBool(card, CsrcValueName(i, "csrcKeepLastRate"), fallback.KeepLastRate);
    }
}

// ---- saving ---------------------------------------------------------------------------------

bool MaySave(TCardObject* card) {
    // The slot test comes last and covers card numbers beyond the block, so SaveCardSettings can
    // use its slot without a null check of its own.
    return card && card->HardwareStarted && card->State == 1 && CardSettingsSlot(card);
}

void SaveClockSourceSettings(TCardObject* card, const CardSettings* slot) {
    for (ULONG i = 0; i < SETTINGS_CLOCK_SOURCES; ++i) {
        const CardClockSourceSettings& source = slot->ClockSources[i];
        WriteCardValue(card, CsrcValueName(i, "csrcSynced"), source.Synced);
        WriteCardValue(card, CsrcValueName(i, "csrcDefaultRate"), source.DefaultRate);
        WriteCardValue(card, CsrcValueName(i, "csrcKeepLastRate"), source.KeepLastRate);
    }
}

// ---- writing the block ----------------------------------------------------------------------

// The client's slot with what a client cannot change put back: the model's
// constants and the live fields. Booleans are kept as 0 or 1.
void TakeClientSlot(CardSettings* slot, const CardSettings* source, const CardSettings* model) {
    // The result is assembled in a local copy because the live fields must still be read from the
    // old slot, which is replaced only by the final assignment.
    CardSettings taken = *source;
    RtlCopyMemory(taken.ModelConstants, model->ModelConstants, sizeof(taken.ModelConstants));
    RtlCopyMemory(taken.ModelValues, model->ModelValues, sizeof(taken.ModelValues));
    RtlCopyMemory(taken.ModelPair, model->ModelPair, sizeof(taken.ModelPair));
    // A client's block carries the count it was given when it read the settings, which may be
    // stale by now; the slot's own value is kept instead.
    taken.BlockCount = slot->BlockCount;
    taken.SrcPresent = slot->SrcPresent;
    taken.StartApp = AsBool(taken.StartApp);
    taken.SyncBusMaster = AsBool(taken.SyncBusMaster);
    taken.MsgRate = AsBool(taken.MsgRate);
    taken.MsgDevConflict = AsBool(taken.MsgDevConflict);
    for (CardClockSourceSettings& clockSource : taken.ClockSources) {
        clockSource.Synced = AsBool(clockSource.Synced);
        clockSource.KeepLastRate = AsBool(clockSource.KeepLastRate);
    }
    for (ULONG bank = 0; bank < SETTINGS_BANKS; ++bank)
        taken.RemoveDc[bank] = AsBool(taken.RemoveDc[bank]);
    taken.AcceptAnyRevId = AsBool(taken.AcceptAnyRevId);
    *slot = taken;
}

// Tests only fields with a limited range. Booleans need no test, since TakeClientSlot turns any
// value into 0 or 1.
bool IsValidSlot(const CardSettings* slot) {
    return IsValidBlockSetting(slot->DmaNumBlocks) && IsValidClockMode(slot->ClockMode) &&
           IsClockSourceIndex(slot->PrefCsrc) && IsClockSourceIndex(slot->SyncBusClock);
}

} // namespace

// Null means the card has no slot, either because there is no card or because its number lies
// beyond the block. Callers treat that as a card to skip.
CardSettings* CardSettingsSlot(TCardObject* Card) {
    if (!Card || Card->Number >= SETTINGS_CARD_SLOTS)
        return nullptr;
    return &DriverSettings.Cards[Card->Number];
}

// Fills the slot in the block passed in, which need not be DriverSettings. Most fields are
// gathered in a local and stored in one assignment; the clock settings follow directly in the
// slot.
VOID LoadCardSettings(TCardObject* Card, SettingsBlock* Block) {
    const CardSettings* model = ModelDefaults(Card);
    if (!model || !Block)
        return;
    CardSettings* slot = &Block->Cards[Card->Number];
    // The model's bytes first: its constants, and whatever the registry lacks.
    CardSettings loaded = *model;
    // StartApp defaults to 1 and AcceptAnyRevId below to 0 when the registry has no value,
    // whatever the model's defaults say.
    loaded.StartApp = ReadBool(Card, "StartApp", 1);
    loaded.MsgRate = ReadBool(Card, "MsgRate", model->MsgRate);
    loaded.MsgDevConflict = ReadBool(Card, "MsgDevConflict", model->MsgDevConflict);
    loaded.SyncBusMaster = ReadBool(Card, "SyncBusMaster", model->SyncBusMaster);
    loaded.SyncBusClock = ReadChecked(Card, "SyncBusClock", model->SyncBusClock, IsClockSourceIndex);
    loaded.DmaNumBlocks = ReadChecked(Card, "DmaNumBlocks", model->DmaNumBlocks, IsValidBlockSetting);
    loaded.AcceptAnyRevId = ReadBool(Card, "AcceptAnyRevId", 0);
    loaded.AsioDefClkSrc = ReadCardValue(Card, "AsioDefClkSrc", model->AsioDefClkSrc);
    loaded.GsifDefClkSrc = ReadCardValue(Card, "GsifDefClkSrc", model->GsifDefClkSrc);
    for (ULONG bank = 0; bank < SETTINGS_BANKS; ++bank)
        loaded.RemoveDc[bank] = ReadBool(Card, GrpValueName(bank, "RemoveDc"), model->RemoveDc[bank]);
    LoadClockSourceSettings(Card, &loaded, model);
    loaded.PrefCsrc = ReadChecked(Card, CndValueName(0, "PrefCsrc"), model->PrefCsrc, IsClockSourceIndex);
    // Byte fields go through ReadCardByte, so a stored number too large for the field gives the
    // default instead of its low byte.
    loaded.ClockSwitchMode = ReadCardByte(Card, CndValueName(0, "ClockSwitchMode"), model->ClockSwitchMode);
    loaded.StartStopMode = ReadCardByte(Card, CntValueName(0, "StartStopMode"), model->StartStopMode);
    loaded.GsifLatency = ReadCardValue(Card, "gsifLatency", model->GsifLatency);
    loaded.GsifOffset = ReadCardValue(Card, "gsifOffset", model->GsifOffset);
    *slot = loaded;
    // Must come after the slot is assigned: it is handed the slot itself, and copying the local
    // over it later would wipe out what it stored there.
    LoadClockSettings(Card, slot);
    // A stored clock mode the card does not have would make every later
    // write of the block fail its check: it loads as the model's.
    if (!IsValidClockMode(slot->ClockMode))
        slot->ClockMode = model->ClockMode;
}

// Does nothing unless the card is started, in state 1 and has a slot. The value names must match
// those in LoadCardSettings, or a saved setting would not be found at the next load.
VOID SaveCardSettings(TCardObject* Card) {
    if (!MaySave(Card))
        return;
    const CardSettings* slot = CardSettingsSlot(Card);
    WriteCardValue(Card, "SyncBusMaster", slot->SyncBusMaster);
    WriteCardValue(Card, "SyncBusClock", slot->SyncBusClock);
    WriteCardValue(Card, "StartApp", slot->StartApp);
    WriteCardValue(Card, "MsgRate", slot->MsgRate);
    WriteCardValue(Card, "MsgDevConflict", slot->MsgDevConflict);
    WriteCardValue(Card, "DmaNumBlocks", slot->DmaNumBlocks);
    WriteCardValue(Card, "AsioDefClkSrc", slot->AsioDefClkSrc);
    WriteCardValue(Card, "GsifDefClkSrc", slot->GsifDefClkSrc);
    for (ULONG bank = 0; bank < SETTINGS_BANKS; ++bank) {
        WriteCardValue(Card, GrpValueName(bank, "RemoveDc"), slot->RemoveDc[bank]);
        SaveBankChannelLevels(Card, bank);
    }
    SaveClockSourceSettings(Card, slot);
    WriteCardValue(Card, CndValueName(0, "PrefCsrc"), slot->PrefCsrc);
    WriteCardValue(Card, CndValueName(0, "ClockSwitchMode"), slot->ClockSwitchMode);
    WriteCardValue(Card, CntValueName(0, "StartStopMode"), slot->StartStopMode);
    WriteCardValue(Card, "gsifLatency", slot->GsifLatency);
    WriteCardValue(Card, "gsifOffset", slot->GsifOffset);
    SaveClockSettings(Card);
}

// Copies the whole block, including slots no card uses, then overlays the live clock fields and
// interrupt count for each card in the chain. Only the copy is changed; DriverSettings stays as it
// was.
VOID GetSettingsBlock(TCardObject* Card, SettingsBlock* Destination) {
    RtlCopyMemory(Destination, &DriverSettings, sizeof(*Destination));
    for (TCardObject* card = Card; card; card = card->Next) {
        if (card->Number >= SETTINGS_CARD_SLOTS)
            continue;
        CardSettings* slot = &Destination->Cards[card->Number];
        GetCardClockFields(card, slot);
        slot->BlockCount = static_cast<ULONG>(card->BlockInterrupts);
    }
}

// A null Source changes no setting and just saves the started cards' current ones. Cards without a
// slot are passed over in both cases.
VOID SetSettingsBlock(TCardObject* Card, const SettingsBlock* Source) {
    for (TCardObject* card = Card; card; card = card->Next) {
        CardSettings* slot = CardSettingsSlot(card);
        if (!slot)
            continue;
        if (Source) {
            // The slot is updated first because the clock calls and the save that follow work from
            // it, so they see the merged values and not the client's raw ones.
            TakeClientSlot(slot, &Source->Cards[card->Number], ModelDefaults(card));
            card->AcceptAnyRevId = static_cast<LONG>(slot->AcceptAnyRevId);
            SetCardClockFields(card, slot);
            ApplyClockDomainSettings(card);
        }
        if (card->HardwareStarted)
            SaveCardSettings(card);
    }
}

// One bad slot refuses the whole block, so running this before SetSettingsBlock avoids changing
// some cards and not others. Slots that no card in the chain uses are not checked, and an empty
// chain passes.
BOOLEAN ValidateSettingsBlock(TCardObject* Card, const SettingsBlock* Block) {
    for (TCardObject* card = Card; card; card = card->Next) {
        if (card->Number < SETTINGS_CARD_SLOTS && !IsValidSlot(&Block->Cards[card->Number]))
            return FALSE;
    }
    return TRUE;
}

// Returns 1 only if no card from the given one onward has an open channel; an empty chain counts
// as idle.
ULONG CardsIdle(TCardObject* Card) {
    for (TCardObject* card = Card; card; card = card->Next) {
        if (card->OpenChannels != 0)
            return 0;
    }
    return 1;
}

ULONG WriteCardValue(TCardObject* Card, PCSZ Name, ULONG Value) {
    return WriteCardRegDword(Card->Number, Name, Value);
}

ULONG ReadCardValue(TCardObject* Card, PCSZ Name, ULONG Default) {
    ULONG value = Default;
    // A failed read returns the default directly, so the result does not depend on what the read
    // left in value.
    if (!ReadCardRegDword(Card->Number, Name, &value))
        return Default;
    return value;
}

UCHAR ReadCardByte(TCardObject* Card, PCSZ Name, UCHAR Default) {
    const ULONG value = ReadCardValue(Card, Name, Default);
    // A stored 0x1FF gives the default; a plain cast would have turned it into 0xFF and passed it
    // off as a real setting.
    return value <= 0xFF ? static_cast<UCHAR>(value) : Default;
}

// With an empty separator and name, only the prefix and number remain: "Name" and 3 give "Name3".
PCSZ NumberedValueName(PCSZ Name, ULONG Number) {
    return BuildValueName(Name, Number, "", "");
}

PCSZ GrpValueName(ULONG Number, PCSZ Name) {
    return BuildValueName("grp", Number, "_", Name);
}

PCSZ CsrcValueName(ULONG Number, PCSZ Name) {
    return BuildValueName("csrc", Number, "_", Name);
}

PCSZ CndValueName(ULONG Number, PCSZ Name) {
    return BuildValueName("cnd", Number, "_", Name);
}

PCSZ CntValueName(ULONG Number, PCSZ Name) {
    return BuildValueName("cnt", Number, "_", Name);
}
