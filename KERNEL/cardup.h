// Bring-up of a card's hardware, its self-test, the restore request, the stop
// hook, and the clock settings kept in the card's registry key.
#pragma once

#include "cardobj.h"
#include "settings.h"

// Status codes of the bring-up and the self-test.
#define CARD_RESULT_NO_CARD    (-8)
#define CARD_RESULT_DMA_INIT   (-35)
#define CARD_RESULT_NO_BLOCKS  (-37)
#define CARD_RESULT_INTERRUPTS (-26)
// The self-test wants this many interrupts in the time after the DMA start.
#define SELF_TEST_INTERRUPTS 2
#define SELF_TEST_WAIT_MS    50

LONG InitCardHardware(TCardObject* Card);
LONG InitCardHardwareAndRates(TCardObject* Card);
LONG SelfTestCard(TCardObject* Card);
LONG RestoreCardHardware(TCardObject* Card);
VOID CardStopHook(TCardObject* Card);

// The clock settings of the card's key read into the card's settings slot
// (booleans 0 or 1, defaults from the model), or written from the card's live
// fields.
VOID LoadClockSettings(TCardObject* Card, CardSettings* Slot);
VOID SaveClockSettings(TCardObject* Card);
// The card's live clock fields copied into its settings slot, the live
// clock-input flag included (SetCardClockFields copies the other way and
// never sets that flag back).
VOID GetCardClockFields(TCardObject* Card, CardSettings* Slot);
VOID SetCardClockFields(TCardObject* Card, const CardSettings* Slot);
