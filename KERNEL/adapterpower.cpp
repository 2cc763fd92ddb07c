// Power state changes of a card's adapter.
#include "adapterpower.h"
#include "cardup.h"
#include "cardunits.h"
#include "enginehooks.h"
#include "mixer.h"

namespace {

// What the restore of the registers and banks does not bring back of a card
// that lost its power: the analog output's codec levels, which the codec
// lost with its registers while the driver still holds them as set.
VOID RestoreLostCardState(TCardObject* Card) {
    const ULONG mute = Card->AnalogOutputMute;
    Card->AnalogOutputMute = ANALOG_OUTPUT_MUTED;
    SetAnalogOutputMute(MixerOutputChannel(Card, 0), mute);
}

} // namespace

VOID InitAdapterPower(TAdapterPower* Power) {
    Power->DeviceState = ADAPTER_POWER_D0;
    Power->PollingSuspended = 0;
}

VOID ChangeAdapterPowerState(TCardObject* Card, TAdapterPower* Power, LONG NewState) {
    if (NewState < ADAPTER_POWER_D0 || NewState > ADAPTER_POWER_D3 || NewState == Power->DeviceState)
        return;
    const LONG d2 = ADAPTER_POWER_D0 + 2;
    if (NewState >= d2 && !Power->PollingSuspended) {
        CallSuspendCardPolling(Card);
        Power->PollingSuspended = 1;
    } else if (NewState == ADAPTER_POWER_D0 && Power->PollingSuspended) {
        // A card that slept in D2 or D3 may have lost its registers: they are
        // back before the polling touches the card again, whichever states
        // came between.
        RestoreCardHardware(Card);
        RestoreLostCardState(Card);
        Power->PollingSuspended = 0;
        CallResumeCardPolling(Card);
    }
    Power->DeviceState = NewState;
}
