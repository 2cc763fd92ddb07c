// Device power states of a card as its adapter's power management sees them:
// the card's polling is held while the card sleeps in D2 or D3 and let go
// once on the way back to D0, after the card's registers are restored.
#pragma once

#include "cardobj.h"

// DEVICE_POWER_STATE values D0 to D3.
#define ADAPTER_POWER_D0 1
#define ADAPTER_POWER_D3 4

struct TAdapterPower {
    LONG DeviceState;      // 1 (D0) to 4 (D3)
    LONG PollingSuspended; // the polling is held by a sleep state and not yet let go
};

VOID InitAdapterPower(TAdapterPower* Power);
// Moves the card to the new state: D2 and D3 hold its polling (once, however
// many sleep states follow), D0 restores the card's registers and lets the
// polling go when a sleep state held it, D1 only records itself. A state
// outside D0-D3 is ignored and leaves the current one.
VOID ChangeAdapterPowerState(TCardObject* Card, TAdapterPower* Power, LONG NewState);
