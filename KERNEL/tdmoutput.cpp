// A TDM output put on the TDM bus or taken off it: the bus channel is claimed
// in the TDM usage registry (which every driver instance and the manager see),
// the card takes its clock from the sync bus or becomes the sync-bus master,
// and the output's enable bit follows. The registry is reached only at
// PASSIVE_LEVEL: the nested poll lock is suspended around each registry call,
// and a change asked for while the caller holds the poll lock directly (at
// DISPATCH_LEVEL) is refused and left for a later call at PASSIVE_LEVEL.
#include "cardregs.h"
#include "cardunits.h"
#include "clock.h"
#include "mixer.h"
#include "settings.h"
#include "tdmusage.h"

namespace {

const LONG TdmBank = 3;
// Status of a channel that is not a TDM output.
const LONG NotATdmOutput = -10;

bool IsTdmOutput(const TChannel* channel) {
    return channel && channel->Direction == CHANNEL_OUTPUT && channel->Bank && channel->Bank->Index == TdmBank;
}

TChannel* TdmInputOf(TChannel* output) {
    TChannelBank* bank = output->Bank;
    return output->Index < bank->InputCount ? bank->Inputs[output->Index] : nullptr;
}

// Runs a registry call with the nested poll lock given up, at PASSIVE_LEVEL.
template <typename Call> LONG WithPollLockSuspended(TCardObject* card, Call call) {
    const LONG depth = SuspendPollLock(card);
    const LONG result = call();
    ResumePollLock(card, depth);
    return result;
}

// TRUE when the registry can be reached once the nested poll lock is given up.
bool RegistryReachable(TCardObject* card) {
    const LONG depth = SuspendPollLock(card);
    const bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    ResumePollLock(card, depth);
    return passive;
}

// The sync bus is gone and the domain may move: the card drives the bus itself.
bool MustBecomeSyncBusMaster(TCardObject* card) {
    TClockDomain* domain = card->ClockDomain;
    TClockSource* syncBus = card->ClockSources[CLOCK_SOURCE_SYNC_BUS];
    return domain && domain->ClockSwitchMode != 0 && syncBus && syncBus->Invalid;
}

void BecomeSyncBusMaster(TCardObject* card) {
    TClockDomain* domain = card->ClockDomain;
    if (domain->CurrentSource && domain->CurrentSource->Index == CLOCK_SOURCE_SYNC_BUS)
        SelectClockSource(domain, CLOCK_SOURCE_INTERNAL, FALSE);
    card->SyncBusMaster = 1;
    if (CardSettings* slot = CardSettingsSlot(card))
        slot->SyncBusMaster = 1;
    SetSyncBusDrive(card);
}

LONG TakeOffBus(TChannel* output) {
    TCardObject* card = output->Card;
    if (output->TdmClockUser) {
        if (TChannel* input = TdmInputOf(output))
            RemoveClockUser(input);
        output->TdmClockUser = 0;
    }
    SetTdmOutputEnable(card, output->Index, 0);
    output->OnTdmBus = 0;
    return WithPollLockSuspended(
        card, [&] { return ReleaseTdmChannel(card->Number, static_cast<ULONG>(output->Index)); });
}

LONG PutOnBus(TChannel* output) {
    TCardObject* card = output->Card;
    const ULONG channel = static_cast<ULONG>(output->Index);
    ULONG owned = 0;
    LONG status = WithPollLockSuspended(card, [&] { return CheckTdmChannelOwner(card->Number, channel, &owned); });
    if (status != TDM_STATUS_OK)
        return status;
    // Mastership is taken only once the claim holds, so a refused claim leaves
    // the card's clock as it was.
    const bool becomeMaster = !card->SyncBusMaster && MustBecomeSyncBusMaster(card);
    if (!card->SyncBusMaster && !becomeMaster) {
        TChannel* input = TdmInputOf(output);
        status = input ? AddClockUser(input) : CLOCK_USER_REFUSED;
        if (status != 1)
            return status;
        output->TdmClockUser = 1;
    }
    status = WithPollLockSuspended(card, [&] { return ClaimTdmChannel(card->Number, channel); });
    if (status != TDM_STATUS_OK) {
        if (output->TdmClockUser) {
            RemoveClockUser(TdmInputOf(output));
            output->TdmClockUser = 0;
        }
        return status;
    }
    if (becomeMaster)
        BecomeSyncBusMaster(card);
    SetTdmOutputEnable(card, output->Index, 1);
    output->OnTdmBus = 1;
    return 1;
}

} // namespace

LONG SetTdmOutput(TChannel* Channel, LONG On) {
    if (!IsTdmOutput(Channel))
        return NotATdmOutput;
    // An unchanged bus state needs no registry.
    if ((On != 0) == (Channel->OnTdmBus != 0))
        return 1;
    if (!RegistryReachable(Channel->Card))
        return TDM_STATUS_REGISTRY;
    return On ? PutOnBus(Channel) : TakeOffBus(Channel);
}
