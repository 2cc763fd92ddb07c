// Card control around the generic clock objects: the clock mode, the word
// clock's counter and the DAT-marker bits.
#pragma once

#include "cardobj.h"

// Counter inputs that measure the word clock: the frequency counter for
// word-clock modes 1-3, the period counter for modes 4-6.
#define WORD_CLOCK_FREQUENCY_INPUT 3
#define WORD_CLOCK_PERIOD_INPUT    2

// MinRate and MaxRate of every source by the card's ClockMode (1-3; any other
// mode leaves them as they are).
VOID SetClockModeRanges(TCardObject* Card);
// The rate ranges, the interface-type bits of the clock mode with the speed
// mode for the selected source's rate, and what a changed mode re-applies.
VOID ApplyClockMode(TCardObject* Card);
// Installs the counter that measures the word clock for its mode.
VOID ChooseWordClockCounter(TCardObject* Card);

// Register 23 bit of an input of the digital bank: set while it uses the marker converter.
VOID SetMarkerBit(TChannel* Channel, LONG On);
VOID ReleaseConverter(TChannel* Channel);
