// The card's clock domain: the source each channel would run on, the holds of
// the open channels and the users that may pull an idle domain to their source,
// the switch of the current source, and the clock settings of the card applied
// to the live clock objects.
#include "clock.h"
#include "cardctl.h"
#include "cardregs.h"
#include "mixer.h"
#include "settings.h"

namespace {

// A link is "fixed" when it resolves to a source of its own.
BOOLEAN IsFixed(LONG resolved) {
    return resolved != NO_CLOCK_SOURCE;
}

// Null when Preferred names no source of this card, so callers compare or return it without
// reading through it.
TClockSource* PreferredSource(TClockDomain* domain) {
    return CardClockSource(domain->Card, domain->Preferred);
}

// Without a current source this gives NO_CLOCK_SOURCE, which no fixed index equals, so a fixed
// user then counts as wanting a switch.
LONG CurrentIndex(TClockDomain* domain) {
    return domain->CurrentSource ? domain->CurrentSource->Index : NO_CLOCK_SOURCE;
}

// Idle is derived from two counts and has to be recomputed after either drops. Users without a
// fixed source are left out, so they never keep a domain from being pulled elsewhere.
VOID UpdateIdle(TClockDomain* domain) {
    domain->Idle = domain->Holders == 0 && domain->FixedUsers == 0 ? 1 : 0;
}

ULONG AsBool(ULONG value) {
    return value ? 1 : 0;
}

} // namespace

// Attaches the card's kept meter image again for its recorded owner. The attach gets a local copy,
// so its input does not change if the card's field does during the call. Takes the poll lock
// itself.
VOID RetryCardMeterClients(TCardObject* Card) {
    if (!Card || !Card->MeterImageOwner)
        return;
    MeterImage image;
    RtlCopyMemory(&image, &Card->MeterImageCopy, sizeof(image));
    EnterPollLock(Card);
    AttachMeterImage(Card, &image, Card->MeterImageOwner);
    LeavePollLock(Card);
}

// NO_CLOCK_SOURCE as the result means "follow the domain", any other index means "fixed". The sync
// bus check comes before the modes, so on a master card such a link is not replaced by the
// preferred source either. In preferred mode link 2 with preferred 3 gives 2, and no link gives 3,
// which then counts as fixed.
LONG ResolveSourceIndex(TClockDomain* Domain, LONG Link) {
    if (!Domain)
        return NO_CLOCK_SOURCE;
    if (Link == CLOCK_SOURCE_SYNC_BUS && Domain->Card && Domain->Card->SyncBusMaster)
        return NO_CLOCK_SOURCE;
    switch (Domain->ClockSwitchMode) {
    case SWITCH_MODE_NEVER:
        return NO_CLOCK_SOURCE;
    case SWITCH_MODE_LINKED:
        return Link;
    case SWITCH_MODE_PREFERRED:
        return Link != NO_CLOCK_SOURCE ? Link : Domain->Preferred;
    default:
        return CLOCK_SOURCE_INTERNAL;
    }
}

// Only answers which source would be used; nothing is switched or held. Resolved tells the caller
// whether the choice was fixed, and it stays fixed even when the card lacks that source and the
// current one is returned instead.
TClockSource* ResolveChannelSource(TChannel* Channel, PLONG Resolved, LONG Rate) {
    *Resolved = NO_CLOCK_SOURCE;
    TClockDomain* domain = Channel && Channel->Engine ? Channel->Engine->Domain : nullptr;
    if (!domain)
        return nullptr;
    *Resolved = ResolveSourceIndex(domain, Channel->SourceLink);
    TClockSource* current = domain->CurrentSource;
    if (IsFixed(*Resolved)) {
        TClockSource* own = CardClockSource(domain->Card, *Resolved);
        return own ? own : current;
    }
    TClockSource* preferred = PreferredSource(domain);
    if (!current)
        return preferred;
    // A channel without a fixed source moves the domain back to the preferred one only while no
    // fixed hold pins it and no channel runs. Even then it needs a reason: its own flag, or a
    // requested rate that the current source's check does not confirm. Rate 0 requests none and
    // skips that check.
    if (preferred && current != preferred && domain->SwitchAllowed && !DomainEngineRunning(domain)) {
        // The check takes a pointer, so it works on a copy and the requested rate stays as passed.
        LONG rate = Rate;
        if (Channel->PreferDefaultSource || (Rate != 0 && CheckRateChange(current, &rate) != 1))
            return preferred;
    }
    return current;
}

// Checks every refusal before changing the domain, then takes the rate, switches the source and
// counts the hold, in that order. On a refusal Rate may come back as the rate in force.
LONG AcquireClockSource(TClockDomain* Domain, TChannel* Channel, PLONG Rate) {
    if (!Domain || !Channel)
        return CLOCK_RESULT_BIND_FAILED;
    // A channel holds the clock at most once; a repeated bind succeeds without counting again.
    if (Channel->ClockHeld)
        return 1;
    LONG resolved;
    TClockSource* source = ResolveChannelSource(Channel, &resolved, *Rate);
    if (!source)
        return CLOCK_RESULT_BIND_FAILED;
    if (Domain->ClockSwitchMode == SWITCH_MODE_PREFERRED && source != PreferredSource(Domain))
        return CLOCK_RESULT_NO_SWITCH;
    TClockSource* current = Domain->CurrentSource;
    if (source != current) {
        if (!Domain->SwitchAllowed)
            return CLOCK_RESULT_NO_SWITCH;
        // Moving the source would change the rate under channels already bound. With holders at
        // 48000 and a request for 44100 on another source, the caller gets 48000 back and the
        // rate-held status.
        if (Domain->Holders > 0 && current && *Rate != 0 && *Rate != current->NominalRate) {
            *Rate = current->NominalRate;
            return CLOCK_RESULT_RATE_HELD;
        }
        if (DomainEngineRunning(Domain))
            return CLOCK_RESULT_NO_SWITCH;
    }
    // This takes the new channel's own hold on the source, before the switch, so a refused rate
    // leaves the domain on its old source.
    const LONG result = AcquireSourceRate(source, Rate);
    if (result != 1)
        return result;
    // The holds of the channels already bound move to the new source.
    if (source != current)
        SelectClockSource(Domain, source->Index, FALSE);
    // Recorded on the channel because its link or the switch mode may resolve differently by the
    // time it is released.
    Channel->ClockHoldFixed = IsFixed(resolved) ? 1 : 0;
    if (Channel->ClockHoldFixed) {
        ++Domain->FixedHolders;
        Domain->SwitchAllowed = 0;
    }
    // Counted only after the switch: SelectClockSource moves one hold per counted holder, and this
    // channel's hold is already on the new source. Counting earlier would release the old source
    // once too often and hold the new one twice.
    ++Domain->Holders;
    Domain->Idle = 0;
    Channel->ClockHeld = 1;
    // Meter clients refused on the old source are tried again once the hold is
    // counted, so that none of them can pull the domain away from it.
    if (source != current)
        RetryCardMeterClients(Domain->Card);
    return 1;
}

VOID ReleaseClockSource(TClockDomain* Domain, TChannel* Channel) {
    if (!Domain || !Channel || !Channel->ClockHeld)
        return;
    Channel->ClockHeld = 0;
    if (Domain->Holders > 0)
        --Domain->Holders;
    // The hold is on the current source even if the channel was bound on another, since each
    // switch carries the holds along.
    ReleaseSourceRate(Domain->CurrentSource);
    // Meter clients are retried when a release may free the domain: the last fixed hold, or the
    // last hold of all. With one fixed and one other holder, releasing the fixed one allows
    // switching again and retries, though Idle stays 0.
    BOOLEAN lastOfKind = Domain->Holders == 0;
    if (Channel->ClockHoldFixed) {
        if (Domain->FixedHolders > 0)
            --Domain->FixedHolders;
        lastOfKind = Domain->FixedHolders == 0;
    }
    Channel->ClockHoldFixed = 0;
    Domain->SwitchAllowed = Domain->FixedHolders == 0 ? 1 : 0;
    UpdateIdle(Domain);
    if (lastOfKind)
        RetryCardMeterClients(Domain->Card);
}

LONG AddDomainUser(TClockDomain* Domain, LONG Link, PLONG CountedFixed) {
    *CountedFixed = 0;
    if (!Domain)
        return 0;
    const LONG resolved = ResolveSourceIndex(Domain, Link);
    if (Domain->ClockSwitchMode == SWITCH_MODE_PREFERRED && resolved != Domain->Preferred)
        return 0;
    // A user can pull the domain to its source only while it is idle; otherwise it is refused and
    // nothing is counted.
    if (IsFixed(resolved) && resolved != CurrentIndex(Domain)) {
        if (!Domain->Idle || !CardClockSource(Domain->Card, resolved))
            return 0;
        SelectClockSource(Domain, resolved, FALSE);
    }
    ++Domain->Users;
    if (IsFixed(resolved)) {
        ++Domain->FixedUsers;
        Domain->Idle = 0;
        *CountedFixed = 1;
    }
    return 1;
}

// CountedFixed must be the value AddDomainUser gave back, or FixedUsers drifts and Idle with it.
// Returns whether the domain is now idle.
LONG RemoveDomainUser(TClockDomain* Domain, LONG CountedFixed) {
    if (!Domain)
        return 0;
    if (Domain->Users > 0)
        --Domain->Users;
    if (CountedFixed && Domain->FixedUsers > 0)
        --Domain->FixedUsers;
    UpdateIdle(Domain);
    return Domain->Idle;
}

// Goes by running channels, not by engine state; one on any engine is enough to block a switch.
LONG DomainEngineRunning(TClockDomain* Domain) {
    if (!Domain)
        return 0;
    for (LONG i = 0; i < Domain->EngineCount; ++i) {
        if (Domain->Engines[i] && Domain->Engines[i]->RunningChannels > 0)
            return 1;
    }
    return 0;
}

VOID SelectClockSource(TClockDomain* Domain, LONG Index, BOOLEAN SetPreferred) {
    TClockSource* source = Domain ? CardClockSource(Domain->Card, Index) : nullptr;
    if (!source)
        return;
    // Stored before the early return below, so the preference changes even when the source is
    // already current.
    if (SetPreferred)
        Domain->Preferred = Index;
    TClockSource* old = Domain->CurrentSource;
    if (old == source)
        return;
    // Moves the holds one for one, keeping the client counts matched to Holders. The rate is reset
    // to 0 each time, so a value written back by one call is not requested by the next.
    for (LONG i = 0; i < Domain->Holders; ++i) {
        ReleaseSourceRate(old);
        LONG asItIs = 0;
        AcquireSourceRate(source, &asItIs);
    }
    UnlinkDomain(old, Domain);
    Domain->CurrentSource = source;
    LinkDomain(source, Domain);
    ApplySourceSelection(Domain, source);
    TCardObject* card = Domain->Card;
    if (card->SyncBusMaster)
        card->SyncBusClock = Index;
    source->LastInvalid = 0;
    source->ReportedInvalid = 0;
}

VOID ApplyClockSettings(TCardObject* Card) {
    const CardSettings* slot = CardSettingsSlot(Card);
    if (!Card || !Card->DmaReady || !slot || !Card->ClockDomain)
        return;
    AcquireIrqlLock(Card->PollLock);
    // A source index that names no source of the card is not applied.
    if (CardClockSource(Card, static_cast<LONG>(slot->SyncBusClock)))
        Card->SyncBusClock = static_cast<LONG>(slot->SyncBusClock);
    // Set before any source is selected below, because SelectClockSource reads it and, on a
    // master, overwrites SyncBusClock with the chosen index.
    Card->SyncBusMaster = static_cast<LONG>(AsBool(slot->SyncBusMaster));
    for (LONG i = 0; i < Card->ClockSourceCount && i < SETTINGS_CLOCK_SOURCES; ++i) {
        TClockSource* source = Card->ClockSources[i];
        source->Synced = static_cast<LONG>(AsBool(slot->ClockSources[i].Synced));
        source->DefaultRate = static_cast<LONG>(slot->ClockSources[i].DefaultRate);
    }
    ApplyClockMode(Card);
    SetWordClockTermination(Card);
    ChooseWordClockCounter(Card);
    SetSyncBusDrive(Card);
    TClockDomain* domain = Card->ClockDomain;
    // The stored preference is applied when the mode changes, and on each call in the never mode,
    // where channels cannot pick a source themselves. Otherwise the domain keeps its source and
    // preference.
    if (domain->ClockSwitchMode != slot->ClockSwitchMode || slot->ClockSwitchMode == SWITCH_MODE_NEVER) {
        domain->ClockSwitchMode = slot->ClockSwitchMode;
        const LONG preferred = static_cast<LONG>(slot->PrefCsrc);
        SelectClockSource(domain, CardClockSource(Card, preferred) ? preferred : domain->Preferred, TRUE);
    }
    // A sync bus master does not run from the sync bus, so it falls back to the internal source;
    // the preference is left as it was.
    if (Card->SyncBusMaster && CurrentIndex(domain) == CLOCK_SOURCE_SYNC_BUS)
        SelectClockSource(domain, CLOCK_SOURCE_INTERNAL, FALSE);
    RefreshSrcLinks(Card);
    ReleaseIrqlLock(Card->PollLock);
}

VOID ApplyClockDomainSettings(TCardObject* Card) {
    const CardSettings* slot = CardSettingsSlot(Card);
    if (!Card || !Card->DmaReady || !slot)
        return;
    for (LONG i = 0; i < CARD_BANK_COUNT; ++i) {
        if (TChannelBank* bank = Card->Banks[i])
            bank->RemoveDc = bank->HasInputExtras ? static_cast<LONG>(AsBool(slot->RemoveDc[i])) : 0;
    }
    // Has to run before the loop below, which reads the Synced and DefaultRate values it stores.
    ApplyClockSettings(Card);
    for (LONG i = 0; i < Card->ClockSourceCount && i < SETTINGS_CLOCK_SOURCES; ++i) {
        TClockSource* source = Card->ClockSources[i];
        source->KeepLastRate = static_cast<LONG>(AsBool(slot->ClockSources[i].KeepLastRate));
        // A synced source is not set to a rate; its fields just take the stored default, with
        // pitch back at 1.0.
        if (source->Synced) {
            source->NominalRate = source->DefaultRate;
            source->CurrentRate = source->DefaultRate;
            source->PitchFactor = PITCH_UNITY;
            continue;
        }
        // Once the hardware has started, a source that has clients or keeps its last rate is left
        // alone; before that, the default is applied regardless.
        if (Card->HardwareStarted && (source->KeepLastRate || source->ClientCount != 0))
            continue;
        // A stored default rate the source cannot run leaves it at its rate, or
        // at the model's default rate when it has none yet.
        if (!SetClockSourceRate(source, source->DefaultRate) && source->NominalRate == 0)
            SetClockSourceRate(source, static_cast<LONG>(ModelTable.Defaults.ClockSources[i].DefaultRate));
    }
    ApplyStartStopMode(Card);
}
