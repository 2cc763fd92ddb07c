// not built yet: kernel-streaming control-change events belong to the WavePci
// miniport's node interface; until it is in place an event is only counted.
#include "mixer.h"

volatile LONG NodeEventsRaised = 0;

VOID GenerateNodeEvent(PVOID /*Target*/, LONG /*Node*/) {
    InterlockedIncrement(&NodeEventsRaised);
}
